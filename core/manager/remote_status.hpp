#pragma once
// The status document as the engine keeps it between runs, the version rule and the service-lock view.
// Fetching and applying new documents comes with the status polling; the engine only restores the
// stored one at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::core {

struct StatusDoc {
    bool maintenance = false;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> min_version;
    std::optional<std::string> update_url;
    std::optional<std::uint32_t> check_minutes;

    bool operator==(const StatusDoc&) const = default;
};

// "remote_status": the last good document and when it was fetched.
struct PersistedStatus {
    StatusDoc doc;
    std::int64_t fetched_at = 0;  // ms since the epoch
};

enum class LockReason { Maintenance, Update };

// What windows are shown of the service lock.
struct ServiceLock {
    bool locked = false;
    std::optional<LockReason> reason;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> update_url;
    std::optional<std::string> min_version;
    std::string app_version;
    bool enabled = false;
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> last_error;
};

namespace remote_status {

// A maintenance notice older than this lapses.
inline constexpr std::int64_t kMaintenanceLapseMs = 259'200'000;

// Dotted numbers: leading "v"s dropped, cut at "+" or "-", each piece's leading digits (0 when none,
// except that the first piece must give a number).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// a is older than b; false when either is no version.
bool version_older(std::string_view a, std::string_view b);

// Reads the stored entry leniently; none when the text is no JSON object or a status word is unknown.
std::optional<PersistedStatus> read_persisted(std::string_view text);

// Whether a document locks a program of `version`.
bool locks(const StatusDoc& doc, std::string_view version);

}  // namespace remote_status
}  // namespace jorv::core
