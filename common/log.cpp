/*
 * Hands out one spdlog logger per module name, all writing to a shared list of sinks, with levels
 * set by a text filter. A single registry holds sinks, levels and loggers, and its mutex is held
 * wherever they are read or changed. Loggers are made on first use and copy the sinks and level of
 * that moment, so init and set_filter also update the ones that already exist.
 */
#include "common/log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/text.hpp"

namespace jorv::common::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::map<std::string, spdlog::level::level_enum, std::less<>> overrides;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() { sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()); }

    // The caller must hold the mutex. Names match in full only: an override for "net" does not
    // reach "net.http".
    spdlog::level::level_enum level_locked(std::string_view module) const {
        auto it = overrides.find(module);
        return it == overrides.end() ? default_level : it->second;
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
    return *r;
}

// Matches exact lower-case names; on a miss out is left unset, so callers use it only after true.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"off", spdlog::level::off},
    };
    for (auto& [name, level] : names) {
        if (text == name) {
            out = level;
            return true;
        }
    }
    return false;
}

}  // namespace

// The returned reference stays valid for the whole run, because loggers are never removed from the
// map and the registry is never destroyed.
spdlog::logger& get(std::string_view module) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(module);
    if (it != r.loggers.end()) return *it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(module), r.sinks.begin(), r.sinks.end());
    logger->set_level(r.level_locked(module));
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ [%n] %v");
    // Lines reach the file as they happen, so the log can be read while the program runs.
    logger->flush_on(spdlog::level::trace);
    auto& ref = *logger;
    r.loggers.emplace(std::string(module), std::move(logger));
    return ref;
}

// Replaces the earlier filter entirely: what is not named goes back to info. Bad entries are
// skipped and make the result false, while good ones still apply. "warn,net=debug,db=loud" sets
// the default to warn and net to debug, and returns false. If a module is named twice, the last
// valid entry wins.
bool set_filter(std::string_view filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    bool ok = true;
    auto default_level = spdlog::level::info;
    std::map<std::string, spdlog::level::level_enum, std::less<>> overrides;
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto part = text::trim(filter.substr(0, comma), " \t");
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        // Empty parts, as in "info,,net=debug", are no error.
        if (part.empty()) continue;
        spdlog::level::level_enum level;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (parse_level(part, level))
                default_level = level;
            else
                ok = false;
        } else {
            auto module = text::trim(part.substr(0, eq), " \t");
            if (!module.empty() && parse_level(text::trim(part.substr(eq + 1), " \t"), level))
                overrides[std::string(module)] = level;
            else
                ok = false;
        }
    }
    r.default_level = default_level;
    r.overrides = std::move(overrides);
    // Existing loggers carry their own copy of the level, so the new filter reaches them only
    // through this loop.
    for (auto& [name, logger] : r.loggers) logger->set_level(r.level_locked(name));
    return ok;
}

spdlog::level::level_enum level_for(std::string_view module) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.level_locked(module);
}

bool init(std::string_view filter, const std::string& file_path) {
    bool ok = true;
    {
        // The inner block releases the mutex before set_filter locks it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (!file_path.empty()) {
            try {
                r.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path));
                // Loggers made before init took only the sinks known then, so they are given the
                // new list here.
                for (auto& [name, logger] : r.loggers) logger->sinks() = r.sinks;
            } catch (const spdlog::spdlog_ex&) {
                // An unusable file path is reported, but logging goes on to the sinks already
                // present.
                ok = false;
            }
        }
    }
    // set_filter stands first so that it runs even when the file failed; with ok in front, &&
    // would skip it.
    return set_filter(filter) && ok;
}

}  // namespace jorv::common::log
