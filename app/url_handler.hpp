#pragma once
// "jorv:" deep links: a user desktop entry that declares the scheme, made its handler with xdg-mime.
#include <expected>
#include <filesystem>
#include <string>

namespace jorv::app::url_handler {

// $XDG_DATA_HOME/applications/com.jorv.app.desktop
std::filesystem::path handler_file();

// Writes the entry when its text differs from the one in place and, when the entry changed or another
// program handles the scheme, makes it the handler. Blocks on xdg-mime: call it off the main thread.
std::expected<void, std::string> register_handler(const std::filesystem::path& file,
                                                  const std::filesystem::path& program);

// The same for the running program, on a thread of its own; failures are logged as warnings.
void register_in_background();

}  // namespace jorv::app::url_handler
