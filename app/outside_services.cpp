#include "app/outside_services.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "core/manager/inner.hpp"
#include "core/services.hpp"
#include "core/stats/stats.hpp"

namespace jorv::app {

void start_remote_status(core::Inner& inner) {
    auto& log = common::log::get("jorv");
    if (auto text = core::services::remote_status_config()) {
        auto config = nlohmann::json::parse(*text, nullptr, false);
        if (config.is_object() && config.contains("url") && config["url"].is_string()) {
            auto address = core::remote_status::validate_url(config["url"].get<std::string>(), false);
            if (address) {
                inner.start_remote_status(std::move(*address), std::nullopt);
                return;
            }
            log.error("remote-status.json: {}", address.error());
        }
    }
    log.info("remote status: no status URL in this build; switch off");
    inner.disable_remote_status();
}

void start_usage_statistics(core::Inner& inner) {
    inner.start_stats_tasks();
}

}  // namespace jorv::app
