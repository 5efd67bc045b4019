#pragma once
// The browsers' side of native messaging: a 4-byte little-endian length, then the JSON text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/host/child.hpp"

namespace jorv::testing {

// A frame of any text, JSON or not.
inline std::string native_frame_text(const std::string& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
    return f + body;
}

inline std::string native_frame(const nlohmann::json& v) {
    return native_frame_text(v.dump());
}

inline std::optional<nlohmann::json> read_native_frame(
    Child& c, std::chrono::milliseconds max = std::chrono::seconds(20)) {
    auto head = c.read(4, max);
    if (!head) return std::nullopt;
    auto* h = reinterpret_cast<const unsigned char*>(head->data());
    std::size_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
    auto body = c.read(n, max);
    if (!body) return std::nullopt;
    return nlohmann::json::parse(*body);
}

}  // namespace jorv::testing
