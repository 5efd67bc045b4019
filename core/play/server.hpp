#pragma once
// The player's two front doors: a local HTTP/1.1 server on 127.0.0.1 whose addresses carry the hub's
// token, and the jorvplay scheme of the program's own web view. Both gate and parse a request, hand it to
// the route layer and write its reply. Also which mode and addresses the player uses for a download.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "core/views.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::play {

// Starts the HTTP server on the first call that succeeds; its port, or none.
std::optional<std::uint16_t> play_address(const std::shared_ptr<Inner>& inner);

// The mode and addresses of a download; "no such download".
std::expected<PlayInfo, std::string> play_urls(const std::shared_ptr<Inner>& inner, std::uint64_t id);

// "jorvplay://localhost/<id>/<route>", then the HTTP address when the server runs.
std::vector<std::string> play_urls_for(const Inner& inner, std::uint64_t id, std::string_view route);

struct SchemeResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<unsigned char> body;
};

// One request of the jorvplay scheme: the method, the address's path and its Range header when any.
common::Task<SchemeResponse> handle_scheme(std::shared_ptr<Inner> inner, std::string method, std::string path,
                                           std::optional<std::string> range);

// The waits of the server (a request head's 15 s); only tests change the scale.
void set_time_scale(double factor);
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

}  // namespace jorv::core::play
