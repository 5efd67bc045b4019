#pragma once
// The reports that leave the computer: what each carries (never a file name, address or error text)
// and how one is posted to the statistics service.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/stats/crash.hpp"
#include "core/stats/stats.hpp"

namespace jorv::core::stats {

enum class ReportEvent { FirstRun, Daily, Uninstall, Crash, Alive };

inline constexpr std::size_t kMaxReportBytes = 4096;
inline constexpr std::uint64_t kMaxErrorCount = 100'000;

// The variant's name, as log lines say it ("FirstRun").
std::string_view event_name(ReportEvent event);

// A report as compact JSON members in their order; absent members left out.
nlohmann::ordered_json build_report(const StatsState& state, ReportEvent event, std::string_view app_version,
                                    const Platform& platform, std::string_view lang);
// Puts a crash record into a crash report.
void add_crash(nlohmann::ordered_json& report, const Crash& crash);

// Posts one report; the answer's status, or the failure's text ("report too large", "cannot create HTTP
// client: {}", the transport's error).
common::Task<std::expected<std::uint16_t, std::string>> post_report(
    std::string endpoint, nlohmann::ordered_json report, std::string app_version, ProxySettings proxy,
    const SecretLookup& secrets, std::chrono::milliseconds limit);
// The same, a status outside 200 to 299 failing with "the server answered {}".
common::Task<std::expected<void, std::string>> upload(std::string endpoint, nlohmann::ordered_json report,
                                                      std::string app_version, ProxySettings proxy,
                                                      const SecretLookup& secrets,
                                                      std::chrono::milliseconds limit);

// The uninstall report of the install id in `app_dir`, sent on a thread of its own; true when accepted.
bool report_uninstall(const std::filesystem::path& app_dir, std::string_view app_version,
                      SecretStore& secret_store);
bool report_uninstall_to(const std::string& endpoint, const std::filesystem::path& app_dir,
                         std::string_view app_version, SecretStore& secret_store, const Platform& platform,
                         std::chrono::milliseconds time_limit);

}  // namespace jorv::core::stats
