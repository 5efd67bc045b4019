#pragma once
// Writing freedesktop desktop entries (autostart and URL-handler files) for this program.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::app::desktop_entry {

// One Exec= value: each argument quoted when it needs it, with the escapes of both the Exec rules and the
// string rules of the file, so a path with spaces, quotes, "$" or "%" reaches the program unchanged.
// Field codes (like "%u") are passed through as they are.
std::string exec_line(const std::vector<std::string>& args, const std::vector<std::string>& field_codes = {});

// The running program's own path (/proc/self/exe), or empty when it cannot be read.
std::filesystem::path own_executable();

// $XDG_CONFIG_HOME or ~/.config; $XDG_DATA_HOME or ~/.local/share. Empty when neither is known.
std::filesystem::path config_home();
std::filesystem::path data_home();

// Writes the file through a temporary beside it and a rename (mode 0644), creating its folder.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text);

// The value of a key in the "[Desktop Entry]" group, or none.
std::optional<std::string> read_key(const std::filesystem::path& path, std::string_view key);

}  // namespace jorv::app::desktop_entry
