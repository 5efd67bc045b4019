#pragma once
// The settings record with its sub-records, their defaults, the repair every loaded record goes through,
// and the values derived from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "core/model.hpp"

namespace jorv::core {

// One HTTP proxy server. A host that is blank after trimming takes the server out of use. The password
// is only carried on its way into the secret store ("proxy:http" and the like); stored texts hold "".
struct ProxyServer {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;

    bool operator==(const ProxyServer&) const = default;
};

struct SocksServer {
    std::string host;
    std::uint16_t port = 1080;
    std::string user;
    std::string password;
    std::uint8_t version = 5;  // 4: SOCKS4; anything else: SOCKS5
    bool remote_dns = true;

    bool operator==(const SocksServer&) const = default;
};

struct ProxySettings {
    // "none", "manual", "system" or "pac"; any other text is kept and acts as "system".
    std::string mode = "system";
    std::optional<ProxyServer> http;
    std::optional<ProxyServer> https;
    std::optional<ProxyServer> ftp;  // the HTTP proxy that FTP downloads go through
    std::optional<SocksServer> socks;
    std::string bypass = "localhost, 127.0.0.1, ::1";  // comma-separated, manual mode only
    std::string pac_url;

    bool operator==(const ProxySettings&) const = default;
};

struct Category {
    std::string id;
    std::string name;
    std::vector<std::string> extensions;  // without the dot, lower case
    std::string save_dir;
    bool builtin = false;
    std::vector<std::string> sites;  // site patterns (util::site_matches)

    bool operator==(const Category&) const = default;
};

// A saved user name for addresses that match a pattern; the password lives in the secret store under
// "login:" followed by the id.
struct SiteLogin {
    std::string id;
    std::string pattern;
    std::string user;
    std::string password;

    bool operator==(const SiteLogin&) const = default;
};

struct ServerLimit {
    std::string pattern;
    std::uint32_t max_connections = 0;  // consumers count 0 as 1 and cap at 32

    bool operator==(const ServerLimit&) const = default;
};

struct Quota {
    bool enabled = false;
    std::uint64_t mb = 1024;  // units of 1,048,576 bytes; 0 switches the quota off
    std::uint32_t hours = 24;

    bool operator==(const Quota&) const = default;
};

struct Sounds {
    bool enabled = true;
    bool complete = true;
    bool failed = true;
    bool queue_start = false;
    bool queue_stop = true;
    std::string complete_file;
    std::string failed_file;
    std::string queue_start_file;
    std::string queue_stop_file;

    bool operator==(const Sounds&) const = default;
};

struct Antivirus {
    bool enabled = false;
    std::string program;
    std::string args = "\"[File]\"";

    bool operator==(const Antivirus&) const = default;
};

namespace settings {

// The six built-in categories. With `own_folders` every one but "General" gets `base` joined with its
// name; otherwise all of them get `base`.
std::vector<Category> default_categories(std::string_view base, bool own_folders);

// The user's downloads folder as text (bytes that are not UTF-8 become U+FFFD).
std::string default_save_dir();

// The built-in User-Agent.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

std::vector<std::string> default_capture_extensions();
std::vector<std::string> default_excluded_sites();

// The windows' `ui` bag goes out whole with every settings answer and change: it holds at most this many
// entries, taking at most this many bytes as written. The windows keep a few dozen small ones.
inline constexpr std::size_t kUiEntries = 1'000;
inline constexpr std::size_t kUiBytes = 256 * 1024;

// Why a `ui` bag is refused, when it holds too much.
std::optional<std::string> ui_refusal(const nlohmann::json& ui);

}  // namespace settings

// Every user option. A default-constructed record is the record of a fresh installation (it looks up the
// downloads folder), and it is what the reader starts from, so a missing key takes its default.
struct Settings {
    bool launch_on_startup = false;
    bool start_minimized = false;
    bool close_to_tray = true;
    bool check_for_updates = true;
    bool monitor_clipboard = true;
    std::string theme = "system";
    std::string language = "system";
    std::string toolbar_style = "large";
    std::string double_click_action = "open";
    bool keep_awake = true;
    bool notifications = true;
    bool confirm_delete = true;
    bool usage_stats = true;
    bool show_file_info_dialog = true;
    bool show_progress_dialog = true;
    bool show_complete_dialog = true;
    std::string default_save_dir = settings::default_save_dir();
    bool use_category_folders = true;
    std::uint32_t max_connections = 8;
    std::vector<ServerLimit> server_limits;
    std::uint32_t max_retries = 10;
    std::uint32_t retry_delay_secs = 5;
    std::uint32_t timeout_secs = 30;
    DuplicateAction duplicate_action = DuplicateAction::Ask;
    std::string user_agent;
    bool set_server_time = false;
    bool mark_downloaded_files = true;
    bool ignore_cert_errors = false;
    // Declared after default_save_dir, so built from the same folder.
    std::vector<Category> categories = settings::default_categories(default_save_dir, true);
    bool speed_limit_enabled = false;
    std::uint64_t speed_limit = 1024;  // KB/s
    Quota quota;
    ProxySettings proxy;
    std::vector<SiteLogin> site_logins;
    bool capture_enabled = true;
    std::vector<std::string> capture_extensions = settings::default_capture_extensions();
    std::vector<std::string> excluded_sites = settings::default_excluded_sites();
    std::uint64_t capture_min_size_kb = 0;
    std::string skip_key = "alt";
    std::string force_key = "insert";
    bool show_video_button = true;
    std::uint64_t media_min_size_kb = 300;
    std::vector<std::string> video_button_excluded_sites;
    Sounds sounds;
    Antivirus antivirus;
    std::string ffmpeg_path;
    std::string ytdlp_path;
    bool ytdlp_auto_update = true;
    nlohmann::json ui = nlohmann::json::object();  // the front end's own state; always an object

    bool operator==(const Settings&) const = default;

    // The record of a fresh installation, built anew on each call.
    static Settings default_settings() { return Settings{}; }

    // Repairs the record in place so that the engine can rely on its bounds; never fails.
    void normalize();

    // The category a file goes to, by its extension (without the dot) and the addresses it came from.
    // The record must hold at least one category (normalize sees to that).
    const Category& category_for(std::string_view ext, const std::vector<std::string>& addresses) const;

    // What the browser extensions are told of the capture settings.
    nlohmann::json extension_config() const;

    // The User-Agent of requests that bring none of their own.
    std::string effective_user_agent() const;
};

}  // namespace jorv::core

namespace jorv::common::json {

template <>
struct Record<core::ProxyServer> {
    using T = core::ProxyServer;
    static constexpr std::string_view name = "ProxyServer";
    static constexpr auto fields = Fields{
        field("host", &T::host),
        field("port", &T::port),
        field("user", &T::user),
        field("password", &T::password),
    };
};

template <>
struct Record<core::SocksServer> {
    using T = core::SocksServer;
    static constexpr std::string_view name = "SocksServer";
    static constexpr auto fields = Fields{
        field("host", &T::host),         field("port", &T::port),       field("user", &T::user),
        field("password", &T::password), field("version", &T::version), field("remoteDns", &T::remote_dns),
    };
};

template <>
struct Record<core::ProxySettings> {
    using T = core::ProxySettings;
    static constexpr std::string_view name = "ProxySettings";
    static constexpr auto fields = Fields{
        field("mode", &T::mode),      field("http", &T::http),   field("https", &T::https),
        field("ftp", &T::ftp),        field("socks", &T::socks), field("bypass", &T::bypass),
        field("pacUrl", &T::pac_url),
    };
};

template <>
struct Record<core::Category> {
    using T = core::Category;
    static constexpr std::string_view name = "Category";
    static constexpr auto fields = Fields{
        field("id", &T::id),
        field("name", &T::name),
        field("extensions", &T::extensions),
        field("saveDir", &T::save_dir),
        field("builtin", &T::builtin),
        field("sites", &T::sites),
    };
};

template <>
struct Record<core::SiteLogin> {
    using T = core::SiteLogin;
    static constexpr std::string_view name = "SiteLogin";
    static constexpr auto fields = Fields{
        field("id", &T::id),
        field("pattern", &T::pattern),
        field("user", &T::user),
        field("password", &T::password),
    };
};

template <>
struct Record<core::ServerLimit> {
    using T = core::ServerLimit;
    static constexpr std::string_view name = "ServerLimit";
    static constexpr auto fields = Fields{
        field("pattern", &T::pattern),
        field("maxConnections", &T::max_connections),
    };
};

template <>
struct Record<core::Quota> {
    using T = core::Quota;
    static constexpr std::string_view name = "Quota";
    static constexpr auto fields = Fields{
        field("enabled", &T::enabled),
        field("mb", &T::mb),
        field("hours", &T::hours),
    };
};

template <>
struct Record<core::Sounds> {
    using T = core::Sounds;
    static constexpr std::string_view name = "Sounds";
    static constexpr auto fields = Fields{
        field("enabled", &T::enabled),
        field("complete", &T::complete),
        field("failed", &T::failed),
        field("queueStart", &T::queue_start),
        field("queueStop", &T::queue_stop),
        field("completeFile", &T::complete_file),
        field("failedFile", &T::failed_file),
        field("queueStartFile", &T::queue_start_file),
        field("queueStopFile", &T::queue_stop_file),
    };
};

template <>
struct Record<core::Antivirus> {
    using T = core::Antivirus;
    static constexpr std::string_view name = "Antivirus";
    static constexpr auto fields = Fields{
        field("enabled", &T::enabled),
        field("program", &T::program),
        field("args", &T::args),
    };
};

template <>
struct Record<core::Settings> {
    using T = core::Settings;
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = Fields{
        field("launchOnStartup", &T::launch_on_startup),
        field("startMinimized", &T::start_minimized),
        field("closeToTray", &T::close_to_tray),
        field("checkForUpdates", &T::check_for_updates),
        field("monitorClipboard", &T::monitor_clipboard),
        field("theme", &T::theme),
        field("language", &T::language),
        field("toolbarStyle", &T::toolbar_style),
        field("doubleClickAction", &T::double_click_action),
        field("keepAwake", &T::keep_awake),
        field("notifications", &T::notifications),
        field("confirmDelete", &T::confirm_delete),
        field("usageStats", &T::usage_stats),
        field("showFileInfoDialog", &T::show_file_info_dialog),
        field("showProgressDialog", &T::show_progress_dialog),
        field("showCompleteDialog", &T::show_complete_dialog),
        field("defaultSaveDir", &T::default_save_dir),
        field("useCategoryFolders", &T::use_category_folders),
        field("maxConnections", &T::max_connections),
        field("serverLimits", &T::server_limits),
        field("maxRetries", &T::max_retries),
        field("retryDelaySecs", &T::retry_delay_secs),
        field("timeoutSecs", &T::timeout_secs),
        field("duplicateAction", &T::duplicate_action),
        field("userAgent", &T::user_agent),
        field("setServerTime", &T::set_server_time),
        field("markDownloadedFiles", &T::mark_downloaded_files),
        field("ignoreCertErrors", &T::ignore_cert_errors),
        field("categories", &T::categories),
        field("speedLimitEnabled", &T::speed_limit_enabled),
        field("speedLimit", &T::speed_limit),
        field("quota", &T::quota),
        field("proxy", &T::proxy),
        field("siteLogins", &T::site_logins),
        field("captureEnabled", &T::capture_enabled),
        field("captureExtensions", &T::capture_extensions),
        field("excludedSites", &T::excluded_sites),
        field("captureMinSizeKb", &T::capture_min_size_kb),
        field("skipKey", &T::skip_key),
        field("forceKey", &T::force_key),
        field("showVideoButton", &T::show_video_button),
        field("mediaMinSizeKb", &T::media_min_size_kb),
        field("videoButtonExcludedSites", &T::video_button_excluded_sites),
        field("sounds", &T::sounds),
        field("antivirus", &T::antivirus),
        field("ffmpegPath", &T::ffmpeg_path),
        field("ytdlpPath", &T::ytdlp_path),
        field("ytdlpAutoUpdate", &T::ytdlp_auto_update),
        object_field("ui", &T::ui),
    };
};

// Compiled once, in core/settings.cpp.
JORV_JSON_EXTERN_CODEC(core::Settings);

}  // namespace jorv::common::json
