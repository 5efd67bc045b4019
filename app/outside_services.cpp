/*
 * Passes values from core::services on to the parts that use them: the test values to the engine,
 * the player's server and the program search, the remote-status address to the poller.
 */
#include "app/outside_services.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "core/adds/programs.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/stats_tasks.hpp"
#include "core/play/server.hpp"
#include "core/services.hpp"
#include "core/stats/stats.hpp"
#include "media/engine.hpp"

namespace jorv::app {

std::expected<void, std::string> use_test_services(const std::filesystem::path& file) {
    // Must come first, since current() is read right after it; when it fails, no time scale or
    // search folder is changed.
    if (auto r = core::services::use_test_file(file); !r) return r;
    auto values = core::services::current();
    media::engine::set_time_scale(values.time_scale);
    core::play::set_time_scale(values.time_scale);
    if (values.tool_search) core::adds::ProgramSearch::search_only(*values.tool_search);
    return {};
}

void start_remote_status(core::Inner& inner) {
    auto& log = common::log::get("jorv");
    if (auto text = core::services::remote_status_config()) {
        // With exceptions off, malformed text gives a discarded value, which is no object and so
        // ends in the switch-off below.
        auto config = nlohmann::json::parse(*text, nullptr, false);
        if (config.is_object() && config.contains("url") && config["url"].is_string()) {
            auto address = core::remote_status::validate_url(config["url"].get<std::string>(), false);
            if (address) {
                inner.remote_status().start_polling(std::move(*address), std::nullopt);
                return;
            }
            // Does not return: a rejected address is logged and then switches the status off as
            // well.
            log.error("remote-status.json: {}", address.error());
        }
    }
    log.info("remote status: no status URL in this build; switch off");
    inner.remote_status().disable();
}

void start_usage_statistics(core::Inner& inner) {
    inner.stats_tasks().start();
}

}  // namespace jorv::app
