#pragma once
// Start at login: an XDG autostart entry that starts the program with "--background". No setting switches
// it off; the user manages it in the desktop's settings, and a file the user disabled is never rewritten.
#include <expected>
#include <filesystem>
#include <string>

namespace jorv::app::login_item {

// $XDG_CONFIG_HOME/autostart/com.jorv.app.desktop
std::filesystem::path autostart_file();

// Creates the entry when none is in place (an existing one, enabled or disabled, is kept as it is).
// Failures are logged as warnings "cannot turn on launch at login: ..." and otherwise ignored.
void apply();

// The same on an explicit file and program path; returns whether it wrote the file.
std::expected<bool, std::string> apply_at(const std::filesystem::path& file,
                                          const std::filesystem::path& program);

}  // namespace jorv::app::login_item
