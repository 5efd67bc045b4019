#pragma once
// "jorv:" deep links: a user desktop entry that declares the scheme, made its handler with xdg-mime.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::app::url_handler {

// $XDG_DATA_HOME/applications/com.jorv.app.desktop
std::filesystem::path handler_file();

// The desktop entry id the desktop opens `mime` with, by the freedesktop rules for default applications:
// the mimeapps.list files of the user's and the system's configuration and of the application folders
// (each desktop-specific list before the common one), the first installed entry of the first list that
// names one. None when no list names an installed entry.
std::optional<std::string> default_handler(std::string_view mime);

// Writes the entry when its text differs from the one in place and, when the entry changed or another
// program handles the scheme, makes it the handler with xdg-mime, which blocks: call it off the main
// thread.
std::expected<void, std::string> register_handler(const std::filesystem::path& file,
                                                  const std::filesystem::path& program);

// The same for the running program, on a thread of its own; failures are logged as warnings.
void register_in_background();

}  // namespace jorv::app::url_handler
