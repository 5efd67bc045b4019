/*
 * Supplies the built-in defaults, repairs a settings record in place and derives values from it.
 * The repair runs in a fixed order: numbers, save folder, theme, extension list, categories and
 * logins, because category folders are built from the repaired save folder. Choosing a category
 * for a file relies on the result, comparing a lower-cased extension with cleaned lists. The
 * built-in categories serve three places: the record's initialiser, the repair, and the fallback
 * for a record without categories.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/run_knobs.hpp"
#include "core/util.hpp"
#include "core/util_sites.hpp"

namespace jorv::core {
namespace {

namespace enc = common::encoding;

// Matched against a category's id, not its name, both in the repair and when a file is sorted.
constexpr std::string_view kGeneral = "general";

// The front end's numbers are doubles: a larger value would come back changed, and a save would fail.
constexpr std::uint64_t kMaxFrontEndInteger = (std::uint64_t{1} << 53) - 1;

bool is_blank(std::string_view s) {
    return common::text::trim_white_space(s).empty();
}

// The name always lands inside the base: a name that looks absolute ("/etc") must not replace it.
std::string join_component(std::string_view base, std::string_view name) {
    // relative_path drops the root, so "/dl" and "/etc" give "/dl/etc"; joining the absolute name
    // directly would give "/etc".
    std::filesystem::path joined = std::filesystem::path(base) / std::filesystem::path(name).relative_path();
    return common::utf8::lossy(joined.string());
}

// Trims, optionally strips leading dots, lower-cases A to Z, drops empty entries and entries equal to the
// one before them (the list keeps its order, so equal entries apart from each other stay).
void clean_list(std::vector<std::string>& list, bool strip_dots) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const std::string& entry : list) {
        std::string_view v = common::text::trim_white_space(entry);
        if (strip_dots) {
            while (v.starts_with('.')) v.remove_prefix(1);
        }
        if (v.empty()) continue;
        std::string s(v);
        common::text::ascii_lower_in_place(s);
        // Compared after trimming and lower-casing, so " .ZIP", "zip", "rar", "zip" with dots
        // stripped becomes "zip", "rar", "zip".
        if (!out.empty() && out.back() == s) continue;
        out.push_back(std::move(s));
    }
    list = std::move(out);
}

// Callers name T so that plain integer literals convert to it; lo must not exceed hi, as
// std::clamp requires.
template <class T>
void clamp(T& v, T lo, T hi) {
    v = std::clamp(v, lo, hi);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// False when either list is empty, so a category without sites can't match through it.
bool any_site_matches(const Category& c, const std::vector<common::url::Url>& urls) {
    for (const auto& site : c.sites) {
        for (const auto& u : urls) {
            if (util::site_matches(site, u)) return true;
        }
    }
    return false;
}

}  // namespace

namespace settings {

std::vector<Category> default_categories(std::string_view base, bool own_folders) {
    struct Builtin {
        std::string_view id, name;
        std::vector<std::string> extensions;
    };
    // "general" has to stay first: normalize takes the front entry when a record lacks that
    // category.
    const Builtin builtins[] = {
        {"general", "General", {}},
        {"compressed",
         "Compressed",
         {"zip", "rar", "7z", "gz", "tgz", "bz2", "tbz2", "xz", "txz", "zst", "tar", "lz", "lzh", "arj",
          "ace", "cab", "z", "sit", "sitx"}},
        {"documents",
         "Documents",
         {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pps", "odt", "ods", "odp", "rtf", "txt", "csv",
          "epub", "md"}},
        {"music",
         "Music",
         {"mp3", "wav", "wma", "aac", "m4a", "m4b", "flac", "ogg", "opus", "aif", "aiff", "mid", "midi",
          "ra"}},
        {"programs",
         "Programs",
         {"exe", "msi", "msix", "msu", "dmg", "pkg", "deb", "rpm", "apk", "appimage", "jar", "iso", "img",
          "bin"}},
        {"video",
         "Video",
         {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp", "ts", "ogv", "rm",
          "rmvb", "asf", "vob", "m2ts"}},
    };
    std::vector<Category> out;
    out.reserve(std::size(builtins));
    for (const auto& b : builtins) {
        Category c;
        c.id = b.id;
        c.name = b.name;
        c.extensions = b.extensions;
        c.save_dir = own_folders && b.name != "General" ? join_component(base, b.name) : std::string(base);
        c.builtin = true;
        out.push_back(std::move(c));
    }
    return out;
}

std::string default_save_dir() {
    return common::utf8::lossy(util::downloads_dir().string());
}

std::vector<std::string> default_capture_extensions() {
    // Already in the form clean_list produces, so normalize leaves this default list as it is.
    return {"3gp",  "7z",   "aac",  "ace", "aif",  "aiff", "apk",  "appimage", "arj",  "asf", "avi",  "bin",
            "bz2",  "cab",  "deb",  "dmg", "doc",  "docx", "epub", "exe",      "flac", "flv", "gz",   "img",
            "iso",  "jar",  "lzh",  "lz",  "m4a",  "m4b",  "m4v",  "mkv",      "mov",  "mp3", "mp4",  "mpeg",
            "mpg",  "msi",  "msix", "msu", "ogg",  "ogv",  "opus", "pdf",      "pkg",  "ppt", "pptx", "rar",
            "rm",   "rmvb", "rpm",  "sit", "sitx", "tar",  "tbz2", "tgz",      "ts",   "txz", "vob",  "wav",
            "webm", "wma",  "wmv",  "xls", "xlsx", "xz",   "z",    "zip",      "zst"};
}

std::vector<std::string> default_excluded_sites() {
    // An account sign-in site, an online office-document editor, two web-mail sites, two web-messaging
    // sites: pages whose downloads are part of the page's own work.
    return {"accounts.google.com", "docs.google.com",  "mail.google.com", "outlook.live.com",
            "web.whatsapp.com",    "web.telegram.org", "localhost:*"};
}

// The count is tested first, so a bag with too many entries is refused without being written out.
// Both limits are inclusive: exactly 1000 entries or 262144 bytes still pass.
std::optional<std::string> ui_refusal(const nlohmann::json& ui) {
    if (ui.size() > kUiEntries)
        return "ui holds " + std::to_string(ui.size()) + " entries, more than " + std::to_string(kUiEntries);
    const auto bytes = common::json::write(ui).size();
    if (bytes > kUiBytes)
        return "ui takes " + std::to_string(bytes) + " bytes, more than " + std::to_string(kUiBytes);
    return std::nullopt;
}

}  // namespace settings

void Settings::normalize() {
    max_connections = knobs::connections(max_connections);
    // Only an upper bound: 0 retries is kept, unlike the delay and the timeout below, which have a
    // minimum.
    max_retries = std::min<std::uint32_t>(max_retries, 1000);
    clamp<std::uint32_t>(retry_delay_secs, 1, 600);
    clamp<std::uint32_t>(timeout_secs, 5, 600);
    speed_limit = std::min(speed_limit, kMaxFrontEndInteger);
    capture_min_size_kb = std::min(capture_min_size_kb, kMaxFrontEndInteger);
    media_min_size_kb = std::min(media_min_size_kb, kMaxFrontEndInteger);
    quota.mb = std::min(quota.mb, kMaxFrontEndInteger);

    // Must come before the categories are handled, since their folders are derived from this one.
    if (is_blank(default_save_dir)) default_save_dir = settings::default_save_dir();

    static constexpr std::string_view kThemes[] = {"system", "light",  "dark",     "nord",          "mocha",
                                                   "tokyo",  "coffee", "midnight", "rose-pine-dawn"};
    // The match is exact, so "Dark" also falls back to "system".
    if (std::find(std::begin(kThemes), std::end(kThemes), theme) == std::end(kThemes)) theme = "system";

    clean_list(capture_extensions, true);

    std::vector<Category> builtins = settings::default_categories(default_save_dir, use_category_folders);
    // Only an empty list gets all the built-ins. A list that merely lacks "general" gets that one
    // back at the front, so other built-ins missing from it stay missing.
    if (categories.empty()) categories = builtins;
    if (std::none_of(categories.begin(), categories.end(),
                     [](const Category& c) { return c.id == kGeneral; })) {
        categories.insert(categories.begin(), builtins.front());
    }
    for (Category& c : categories) {
        if (is_blank(c.id)) c.id = "cat-" + util::random_hex(4);
        // Recomputed from the id, so the flag stored in the record has no influence.
        c.builtin =
            std::any_of(builtins.begin(), builtins.end(), [&](const Category& b) { return b.id == c.id; });
        clean_list(c.extensions, true);
        // Leading dots are kept here because these entries are site patterns, not extensions.
        clean_list(c.sites, false);
        // Only a blank folder is filled in; one already set stays even when the default folder or
        // the folder option has changed.
        if (is_blank(c.save_dir)) {
            c.save_dir = !use_category_folders || c.id == kGeneral ? default_save_dir
                                                                   : join_component(default_save_dir, c.name);
        }
    }

    // A login's id names its password in the secret store: two logins with one id would share it.
    std::unordered_set<std::string> ids;
    // The first login with a given id keeps it and a later duplicate gets a new one. With ids "a",
    // "a", the second is redrawn until it differs from every id seen so far.
    for (SiteLogin& login : site_logins) {
        while (login.id.empty() || ids.contains(login.id)) login.id = util::random_hex(6);
        ids.insert(login.id);
    }
}

namespace {

// The built-in "general" category for a base folder, kept for the life of the program so that a
// reference to it stays valid.
const Category& builtin_general(const std::string& base, bool own_folders) {
    static std::mutex mutex;
    // std::map never moves its nodes on insertion and nothing is erased here, so returned
    // references stay valid after the lock is released. The map grows by one entry for each
    // distinct folder and flag pair.
    static std::map<std::pair<std::string, bool>, Category> made;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(base, own_folders);
    auto it = made.find(key);
    if (it == made.end()) {
        auto builtins = settings::default_categories(base, own_folders);
        auto general = std::find_if(builtins.begin(), builtins.end(),
                                    [](const Category& c) { return c.id == kGeneral; });
        it = made.emplace(key, general != builtins.end() ? *general : builtins.front()).first;
    }
    return it->second;
}

}  // namespace

// Tries the most specific rule first: extension and site together, then site alone, then extension
// alone, then "general". Within a pass the first category in list order wins. A "zip" from a site
// listed in a category without extensions therefore goes there and not to "compressed". The
// reference usually points into categories, so changing that list can invalidate it.
const Category& Settings::category_for(std::string_view ext_text,
                                       const std::vector<std::string>& addresses) const {
    std::string ext(ext_text);
    common::text::ascii_lower_in_place(ext);

    std::vector<common::url::Url> urls;
    urls.reserve(addresses.size());
    for (const auto& a : addresses) {
        // Addresses that don't parse are skipped; if none remain, only the extension-only pass and
        // the fallback can decide.
        if (auto u = common::url::parse(common::text::trim_white_space(a))) urls.push_back(std::move(*u));
    }

    // Settings that were never normalised may have no categories; the answer is still a category.
    if (categories.empty()) return builtin_general(default_save_dir, use_category_folders);

    if (!ext.empty()) {
        for (const Category& c : categories) {
            // A category with both extensions and sites can be chosen only here, as the later
            // passes require one of the two lists to be empty.
            if (c.id != kGeneral && contains(c.extensions, ext) && !c.sites.empty() &&
                any_site_matches(c, urls)) {
                return c;
            }
        }
    }
    if (!urls.empty()) {
        for (const Category& c : categories) {
            if (c.id != kGeneral && c.extensions.empty() && any_site_matches(c, urls)) return c;
        }
    }
    if (!ext.empty()) {
        for (const Category& c : categories) {
            if (c.id != kGeneral && c.sites.empty() && contains(c.extensions, ext)) return c;
        }
    }
    for (const Category& c : categories) {
        if (c.id == kGeneral) return c;
    }
    // Reached only when the record has categories but none with the id "general", which normalize
    // would have added.
    return categories.front();
}

// Uses the same key names as the stored record but passes on only the capture and video button
// options, leaving out folders, proxies and logins.
nlohmann::json Settings::extension_config() const {
    return nlohmann::json{
        {"captureEnabled", capture_enabled},
        {"captureExtensions", capture_extensions},
        {"excludedSites", excluded_sites},
        {"captureMinSizeKb", capture_min_size_kb},
        {"skipKey", skip_key},
        {"forceKey", force_key},
        {"showVideoButton", show_video_button},
        {"mediaMinSizeKb", media_min_size_kb},
        {"videoButtonExcludedSites", video_button_excluded_sites},
    };
}

std::string Settings::effective_user_agent() const {
    // The view points into user_agent, so the result is copied into a new string. A value of only
    // white space counts as unset.
    std::string_view ua = common::text::trim_white_space(user_agent);
    return ua.empty() ? std::string(settings::kDefaultUserAgent) : std::string(ua);
}

}  // namespace jorv::core

namespace jorv::common::json {

// Counterpart of the extern declaration at the end of the header; the two must name the same type.
JORV_JSON_INSTANTIATE_CODEC(core::Settings);

}  // namespace jorv::common::json
