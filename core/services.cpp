/*
 * Keeps one process-wide record of service addresses, update key and time scale, seeded from the
 * build macros and guarded by a mutex. A test file is laid over that record key by key, while
 * readers get a copy. The status configuration and the scaled waits both work from such a copy, so
 * a file loaded later affects only later calls.
 */
#include "core/services.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#ifndef JORV_STATUS_URL
#define JORV_STATUS_URL ""
#endif
#ifndef JORV_STATS_URL
#define JORV_STATS_URL ""
#endif
#ifndef JORV_TOOL_SERVER
#define JORV_TOOL_SERVER ""
#endif
#ifndef JORV_UPDATE_FEED_URL
#define JORV_UPDATE_FEED_URL ""
#endif
#ifndef JORV_UPDATE_PUBKEY
#define JORV_UPDATE_PUBKEY ""
#endif

namespace jorv::core::services {
namespace {

std::mutex g_mutex;

// The caller must hold g_mutex while using the reference. The initialiser is positional, so it has
// to follow the member order of Values.
Values& values() {
    static Values v{JORV_STATUS_URL, JORV_STATS_URL,   JORV_UPDATE_FEED_URL, JORV_UPDATE_PUBKEY, {}, 1.0,
                    std::nullopt,    JORV_TOOL_SERVER, std::nullopt};
    return v;
}

}  // namespace

Values current() {
    std::lock_guard lock(g_mutex);
    return values();
}

std::optional<std::string> remote_status_config() {
    auto url = current().status_url;
    if (url.empty()) return std::nullopt;
    return nlohmann::json{{"url", url}}.dump();
}

std::expected<void, std::string> use_test_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected("cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto v = nlohmann::json::parse(text.str(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::unexpected(file.string() + ": not a JSON object");
    // Locked only after reading and parsing, so file access holds up no reader and a rejected file
    // leaves the record unchanged.
    std::lock_guard lock(g_mutex);
    auto& out = values();
    auto take = [&v](const char* key, std::string& into) {
        // A missing key or a non-string value leaves the target alone; an empty string does
        // replace it.
        if (auto it = v.find(key); it != v.end() && it->is_string()) into = it->get<std::string>();
    };
    take("statusUrl", out.status_url);
    take("statsUrl", out.stats_url);
    take("updateFeedUrl", out.update_feed_url);
    take("updatePublicKey", out.update_public_key);
    take("caFile", out.ca_file);
    take("toolServer", out.tool_server);
    for (auto [key, into] :
         {std::pair{"toolSearch", &out.tool_search}, std::pair{"xEndpoint", &out.x_endpoint}})
        if (auto it = v.find(key); it != v.end() && it->is_string()) *into = it->get<std::string>();
    if (auto it = v.find("timeScale"); it != v.end() && it->is_number()) {
        double s = it->get<double>();
        // Zero, negative and non-finite scales are ignored, and the call still succeeds.
        if (std::isfinite(s) && s > 0) out.time_scale = s;
    }
    return {};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    double scale = current().time_scale;
    if (scale == 1.0) return d;
    auto ms = static_cast<long long>(std::llround(static_cast<double>(d.count()) * scale));
    // With a scale of 0.001, 400 ms rounds to 0 and is raised to 1 ms.
    return std::chrono::milliseconds(std::max<long long>(ms, 1));
}

}  // namespace jorv::core::services
