#pragma once
// The relay server through which browser extensions (over jorv-host, or the Safari stand-in) hand
// downloads to the running program: a loopback TCP listener published with a token in ipc.json, one
// authenticated JSON line after another, and the message set the browsers speak.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/manager/task_fwd.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
class IpcHub;
}  // namespace jorv::core

namespace jorv::core::ipc {

inline constexpr std::size_t kAuthLineLimit = 4096;
inline constexpr std::size_t kLineLimit = 16 * 1024 * 1024;
// What one link list may hold: each list stays in memory until its window is closed, so a page must not
// make it large. A real page's links fit with room to spare.
inline constexpr std::size_t kLinkLimit = 20'000;
inline constexpr std::size_t kLinkBytes = 4 * 1024 * 1024;  // of addresses and texts together
inline constexpr std::string_view kAuthOk = R"({"type":"auth","ok":true})";
inline constexpr std::string_view kAuthRefused = R"({"type":"auth","ok":false})";

// Runs the server until the engine closes, registering its connections in `hub` (which the engine owns,
// so it outlives the server's tasks). Ends early only with an error text: the listener could not be
// bound or ipc.json could not be written.
AsyncOp<std::expected<void, std::string>> serve(std::shared_ptr<Inner> inner, IpcHub& hub);

// Writes the bytes beside `path` under the extension "json.tmp" (created 0600, never through a
// symbolic link), then renames that file to `path`.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);

// Every byte is looked at whatever the first difference, so the time taken tells nothing of the token.
bool token_matches(std::string_view given, std::string_view token);

// The reply to one message of an authenticated connection, if it has one.
std::optional<nlohmann::json> handle_message(Inner& inner, IpcHub& hub, std::uint64_t conn,
                                             const nlohmann::json& message);

nlohmann::json verdict(const nlohmann::json& id, bool accepted, std::optional<std::string> reason = {});
AddRequest read_download_request(const nlohmann::json& message);
std::optional<std::pair<std::string, std::string>> link_entry(const nlohmann::json& element);
std::optional<std::string> str_field(const nlohmann::json& message, std::string_view key);

// The compact text of a value the server writes: keys sorted, invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);

}  // namespace jorv::core::ipc
