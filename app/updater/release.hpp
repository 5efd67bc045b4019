#pragma once
// What the update feed offers and how it is shown: the feed document, the order of versions, the version
// as the notification shows it, the UpdateInfo the pages get, and error texts without addresses.
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jorv::app::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// One release as the feed describes it for this platform.
struct Release {
    std::string version;
    std::string notes;
    std::optional<std::string> changelog;  // only when the feed's "changelog" is a text
    std::optional<std::string> date;       // "pub_date", not interpreted
    std::string url;
    std::string signature;  // Base64 of the .minisig file
};

// Reads the feed document; fails on a malformed one or one without this platform's entry.
std::expected<Release, std::string> parse_feed(std::string_view text);

// Semantic-version order (a missing patch counts as 0, a pre-release ranks below its release); none when
// either side cannot be read.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// "2.1.0" as "2.1"; every other text unchanged.
std::string display_version(std::string_view version);

// The UpdateInfo record, in its key order.
nlohmann::ordered_json update_info(std::string_view current, const Release& release);

// The progress record of an installation.
nlohmann::ordered_json update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                       bool installing);

// An error text without the addresses put in parentheses ("… for url (https://…): reason").
std::string user_error(std::string_view text);

}  // namespace jorv::app::updater
