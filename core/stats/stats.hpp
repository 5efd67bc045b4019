#pragma once
// Usage statistics on this computer: the install id, what the next reports carry, and the file that keeps
// them (`usage-stats.json`). Counting never waits for the network: the report tasks take snapshots.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_record.hpp"

namespace jorv::core {

struct Counters {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::map<std::string, std::uint64_t> errors;  // by error category
    std::uint64_t browser_connects = 0;

    // Takes away what a report carried; what arrived after its snapshot stays.
    static void minus(Counters& counters, const Counters& sent);
    bool operator==(const Counters&) const = default;
};

enum class StatsOrigin { New, Existing };

// The content of usage-stats.json.
struct StatsState {
    std::string id;
    bool first_run_sent = false;
    std::optional<std::string> last_day;  // local "%Y-%m-%d" of the last accepted report
    std::string lang;
    std::optional<StatsOrigin> origin;
    Counters counters;
    bool operator==(const StatsState&) const = default;
};

// The operating system a report describes.
struct Platform {
    std::string os;
    std::string os_version;
    std::optional<std::string> os_release;
    std::optional<std::string> os_edition;
    std::string arch;
    // Read once per process; none without a readable system version.
    static std::optional<Platform> current();
};

namespace stats {

// Why this run records and sends nothing (JORV_SELFTEST, JORV_NO_STATS), read from the environment.
std::optional<std::string> blocked();
// One of the ten interface languages reports name, else none.
std::optional<std::string> known_lang(std::string_view text);
// A random (version 4) UUID in lower case; none without random bytes.
std::optional<std::string> new_install_id();
// The data folder held the database or a backup before.
bool used_before(const std::filesystem::path& app_dir);
// The state of a file; none when it is missing, damaged or its id is not an install id.
std::optional<StatsState> read_state(const std::filesystem::path& path);
// Written under a temporary name (0600, no symbolic link followed) and renamed into place.
std::expected<void, std::string> write_state(const std::filesystem::path& path, const StatsState& state);
// The indented text of the state file.
std::string state_text(const StatsState& state);
// "12" gives "12.0", "1.2.3.4" gives "1.2.3"; none when a piece is not a number.
std::optional<std::string> os_version_from(std::string_view text);
// The platform of an os-release text and a machine name.
std::optional<Platform> platform_from(std::string_view os_release, std::string_view machine);
// $XDG_DATA_HOME/{bundle_id}, or ~/.local/share/{bundle_id}; none without a home folder.
std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_id);

}  // namespace stats

// One engine's statistics: the state (absent while off, blocked or without an id), the address reports
// go to and the platform they describe.
class Stats {
  public:
    static std::unique_ptr<Stats> open(const std::filesystem::path& app_dir, bool enabled, bool used_before);
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // True only when this call made a new install id (the caller wakes the report task).
    bool set_enabled(bool on);
    void note_completed();
    void note_failed(std::string_view category);
    void note_browser_connected();
    void set_lang(std::string_view code);
    std::optional<StatsState> snapshot() const;
    bool has_state() const;
    void mark_report_sent(const std::string& today, const std::string& id, const Counters& sent,
                          bool is_daily);

    std::string endpoint() const;
    // Whether this run can send a report at all: the build names an address and nothing blocks it. The
    // report tasks and what the pages say of the statistics both ask this.
    bool can_send() const { return !blocked_ && !endpoint().empty(); }
    std::optional<Platform> platform() const;
    const std::filesystem::path& state_path() const { return state_path_; }
    const std::filesystem::path& crash_dir() const { return crash_dir_; }
    const std::optional<std::string>& blocked() const { return blocked_; }
    // Set once by whoever starts the report tasks: true for the first caller only.
    bool take_tasks_start() { return !tasks_started_.exchange(true); }

    // Wakes the report task early; at most one wake-up is kept until the task is there to take it.
    void wake();
    void set_waker(std::function<void()> waker);

  private:
    Stats() = default;
    template <class F>
    void change(F&& f);
    void make_state(StatsOrigin origin);  // state lock held

    std::filesystem::path state_path_;
    std::filesystem::path crash_dir_;
    std::optional<std::string> blocked_;
    mutable std::mutex state_mutex_;
    std::optional<StatsState> state_;
    mutable std::mutex endpoint_mutex_;
    std::string endpoint_;
    mutable std::mutex platform_mutex_;
    std::optional<Platform> platform_;
    std::atomic<bool> tasks_started_{false};
    std::mutex wake_mutex_;
    std::function<void()> waker_;
    bool wake_pending_ = false;
};

}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::Counters> {
    static constexpr std::string_view name = "Counters";
    static constexpr auto fields = Fields{
        jorv::common::json::field("completed", &jorv::core::Counters::completed),
        jorv::common::json::field("failed", &jorv::core::Counters::failed),
        jorv::common::json::field("errors", &jorv::core::Counters::errors),
        jorv::common::json::field("browserConnects", &jorv::core::Counters::browser_connects),
    };
};

template <>
struct jorv::common::json::Enum<jorv::core::StatsOrigin> {
    static constexpr std::string_view name = "StatsOrigin";
    static constexpr std::array<std::string_view, 2> texts{"new", "existing"};
};

template <>
struct jorv::common::json::Record<jorv::core::StatsState> {
    static constexpr std::string_view name = "StatsState";
    static constexpr auto fields = Fields{
        jorv::common::json::field("id", &jorv::core::StatsState::id),
        jorv::common::json::field("firstRunSent", &jorv::core::StatsState::first_run_sent),
        jorv::common::json::field("lastDay", &jorv::core::StatsState::last_day),
        jorv::common::json::field("lang", &jorv::core::StatsState::lang),
        jorv::common::json::field("origin", &jorv::core::StatsState::origin),
        jorv::common::json::field("counters", &jorv::core::StatsState::counters),
    };
};
