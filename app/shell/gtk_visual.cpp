// Compiled alone, apart from the platform: the X headers' macros (None, Status, ...) stay out of it.
#include "app/shell/gtk_visual.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace jorv::app::shell {

void take_default_visual(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (!GDK_IS_X11_SCREEN(screen)) return;
    VisualID id = DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen))->visualid;
    if (GdkVisual* visual = gdk_x11_screen_lookup_visual(GDK_X11_SCREEN(screen), id))
        gtk_widget_set_visual(window, visual);
#else
    (void)window;
#endif
}

}  // namespace jorv::app::shell
