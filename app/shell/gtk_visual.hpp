#pragma once
// The visual the program's windows are made with.
#include <gtk/gtk.h>

namespace jorv::app::shell {

// Gives `window` the X screen's default visual; elsewhere (Wayland) leaves it to GDK. Before the window is
// realized.
void take_default_visual(GtkWidget* window);

}  // namespace jorv::app::shell
