#pragma once
// The index of every command a page may call: its name, the arguments it reads (in reading order, each
// with its key and type) and where its body runs. No other name is a command. Bodies are bound to these
// entries elsewhere; an entry without a body still reads its arguments first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/settings.hpp"

namespace jorv::app::commands {

enum class Runs {
    Inline,    // in the dispatcher call, answered before it returns
    Async,     // a task on the runtime
    AsyncJob,  // a task that hands its one engine or system call to the blocking pool
};

// The raw byte body of import_dropped_files.
struct Bytes {
    std::vector<std::uint8_t> data;
};

using Id = std::uint64_t;
using Ids = std::vector<Id>;
using Text = std::string;
using Texts = std::vector<std::string>;
using JsonValue = nlohmann::json;  // passed on unread

template <std::size_t N>
struct Name {
    char text[N]{};
    constexpr Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Name K, class T>
struct Arg {
    using type = T;
    static constexpr std::string_view key = K.view();
};

template <Name N, Runs R, class... A>
struct Command {
    static constexpr std::string_view name = N.view();
    static constexpr Runs runs = R;
    using args = std::tuple<typename A::type...>;
    static constexpr std::array<std::string_view, sizeof...(A)> keys{A::key...};
};

constexpr Runs Inline = Runs::Inline;
constexpr Runs Async = Runs::Async;
constexpr Runs AsyncJob = Runs::AsyncJob;

namespace cmd {
using core::AddLinksRequest;
using core::AddRequest;
using core::BatchRequest;
using core::DownloadPatch;
using core::GrabberProject;
using core::LinksSource;
using core::PendingExtra;
using core::ProbeRequest;
using core::Queue;
using core::RemuxRequest;
using core::Settings;
template <class T>
using Opt = std::optional<T>;

// Downloads.
using list_downloads = Command<"list_downloads", Inline>;
using get_download = Command<"get_download", Inline, Arg<"id", Id>>;
using add_download = Command<"add_download", Inline, Arg<"req", AddRequest>>;
using start_downloads = Command<"start_downloads", Inline, Arg<"ids", Ids>>;
using pause_downloads = Command<"pause_downloads", Inline, Arg<"ids", Ids>>;
using delete_downloads = Command<"delete_downloads", Inline, Arg<"ids", Ids>, Arg<"deleteFiles", bool>>;
using resume_all = Command<"resume_all", Inline>;
using stop_all = Command<"stop_all", Inline>;
using delete_completed = Command<"delete_completed", Inline>;
using refresh_address = Command<"refresh_address", Inline, Arg<"id", Id>>;
using open_file = Command<"open_file", Inline, Arg<"id", Id>>;
using open_folder = Command<"open_folder", Inline, Arg<"id", Id>>;
using open_with = Command<"open_with", Inline, Arg<"id", Id>, Arg<"appPath", Text>>;
using move_download = Command<"move_download", AsyncJob, Arg<"id", Id>, Arg<"newPath", Text>>;
using update_download = Command<"update_download", AsyncJob, Arg<"id", Id>, Arg<"patch", DownloadPatch>>;
using redownload = Command<"redownload", Async, Arg<"id", Id>>;
using find_orphan_parts = Command<"find_orphan_parts", AsyncJob>;
using delete_orphan_parts = Command<"delete_orphan_parts", AsyncJob, Arg<"paths", Texts>>;
using import_link_files = Command<"import_link_files", AsyncJob, Arg<"paths", Texts>>;
using import_dropped_files = Command<"import_dropped_files", AsyncJob, Arg<"", Bytes>>;

// Queues.
using list_queues = Command<"list_queues", Inline>;
using create_queue = Command<"create_queue", Inline, Arg<"name", Text>>;
using update_queue = Command<"update_queue", Inline, Arg<"queue", Queue>>;
using delete_queue = Command<"delete_queue", Inline, Arg<"id", Text>>;
using start_queue = Command<"start_queue", Inline, Arg<"id", Text>>;
using stop_queue = Command<"stop_queue", Inline, Arg<"id", Text>>;
using move_in_queue =
    Command<"move_in_queue", Inline, Arg<"queueId", Text>, Arg<"ids", Ids>, Arg<"direction", Text>>;
using set_queue = Command<"set_queue", Inline, Arg<"ids", Ids>, Arg<"queueId", Opt<Text>>>;
using cancel_when_done = Command<"cancel_when_done", Inline>;

// Settings, language, integration and system.
using get_settings = Command<"get_settings", Inline>;
using save_settings = Command<"save_settings", Inline, Arg<"settings", Settings>>;
using patch_settings = Command<"patch_settings", Inline, Arg<"patch", JsonValue>>;
using reset_settings = Command<"reset_settings", Inline>;
using import_settings = Command<"import_settings", Inline, Arg<"path", Text>>;
using export_settings = Command<"export_settings", Inline, Arg<"path", Text>>;
using set_ui_language = Command<"set_ui_language", Inline, Arg<"code", Text>>;
// These read browser profiles and copy the extension folder: off the page's thread.
using install_integration = Command<"install_integration", AsyncJob>;
using integration_status = Command<"integration_status", AsyncJob>;
using app_info = Command<"app_info", Inline>;
using media_players = Command<"media_players", Inline>;
using play_sound = Command<"play_sound", Inline, Arg<"kind", Text>, Arg<"file", Opt<Text>>>;
using player_window_buttons = Command<"player_window_buttons", Inline, Arg<"show", bool>>;
using service_lock = Command<"service_lock", Inline>;
using quit_app = Command<"quit_app", Inline>;
using release_main_window = Command<"release_main_window", Inline>;
using check_service_status = Command<"check_service_status", Async>;

// Pending offers, link lists and the grabber.
using get_pending = Command<"get_pending", Inline, Arg<"id", Id>>;
using cancel_pending = Command<"cancel_pending", Inline, Arg<"id", Id>>;
using confirm_pending = Command<"confirm_pending", Inline, Arg<"id", Id>, Arg<"req", AddRequest>>;
using new_pending_from_url =
    Command<"new_pending_from_url", Inline, Arg<"url", Text>, Arg<"extra", Opt<PendingExtra>>>;
using new_pending_links =
    Command<"new_pending_links", Inline, Arg<"urls", Texts>, Arg<"source", LinksSource>>;
using get_pending_links = Command<"get_pending_links", Inline, Arg<"id", Id>>;
using cancel_pending_links = Command<"cancel_pending_links", Inline, Arg<"id", Id>>;
using add_links = Command<"add_links", Inline, Arg<"req", AddLinksRequest>>;
using batch_expand = Command<"batch_expand", Inline, Arg<"req", BatchRequest>>;
using import_list = Command<"import_list", Inline, Arg<"path", Text>>;
using export_list = Command<"export_list", Inline, Arg<"path", Text>, Arg<"format", Text>, Arg<"ids", Ids>>;
using grabber_start = Command<"grabber_start", Inline, Arg<"project", GrabberProject>>;
using grabber_state = Command<"grabber_state", Inline, Arg<"id", Id>>;
using grabber_stop = Command<"grabber_stop", Inline, Arg<"id", Id>>;
using grabber_load_project = Command<"grabber_load_project", Inline, Arg<"path", Text>>;
using grabber_save_project =
    Command<"grabber_save_project", Inline, Arg<"path", Text>, Arg<"project", GrabberProject>>;
using probe_url = Command<"probe_url", Async, Arg<"req", ProbeRequest>>;
using probe_pending = Command<"probe_pending", Async, Arg<"id", Id>>;

// Windows, clipboard and playback.
using open_window = Command<"open_window", Async, Arg<"kind", Text>, Arg<"id", Opt<Id>>>;
using close_window = Command<"close_window", Async, Arg<"label", Text>>;
using read_clipboard_text = Command<"read_clipboard_text", AsyncJob>;
using play_download = Command<"play_download", Async, Arg<"id", Id>>;
using play_info = Command<"play_info", Async, Arg<"id", Id>>;
using play_with = Command<"play_with", Async, Arg<"id", Id>, Arg<"appPath", Text>>;
using play_status = Command<"play_status", Inline, Arg<"id", Id>>;
using play_subtitles = Command<"play_subtitles", Inline, Arg<"id", Id>, Arg<"run", Id>,
                               Arg<"stream", std::uint32_t>, Arg<"from", std::uint64_t>>;
using play_probe = Command<"play_probe", Async, Arg<"id", Id>>;
using play_remux = Command<"play_remux", Async, Arg<"id", Id>, Arg<"request", RemuxRequest>>;
using zip_preview = Command<"zip_preview", Async, Arg<"id", Id>>;

// Self-update, site tool and self-test.
using check_for_update = Command<"check_for_update", Async>;
using install_update = Command<"install_update", Async>;
using pending_update = Command<"pending_update", Inline>;
using cancel_update = Command<"cancel_update", Inline>;
using tool_status = Command<"tool_status", Async>;
using install_tool = Command<"install_tool", Async>;
using update_tool = Command<"update_tool", Async>;
using selftest_eval = Command<"selftest_eval", Inline, Arg<"label", Text>, Arg<"js", Text>>;
using selftest_report = Command<"selftest_report", Inline, Arg<"report", JsonValue>>;
using selftest_plant_orphan = Command<"selftest_plant_orphan", Inline, Arg<"name", Text>>;
}  // namespace cmd

using AllCommands = std::tuple<
    cmd::list_downloads, cmd::get_download, cmd::add_download, cmd::start_downloads, cmd::pause_downloads,
    cmd::delete_downloads, cmd::resume_all, cmd::stop_all, cmd::delete_completed, cmd::refresh_address,
    cmd::open_file, cmd::open_folder, cmd::open_with, cmd::move_download, cmd::update_download,
    cmd::redownload, cmd::find_orphan_parts, cmd::delete_orphan_parts, cmd::import_link_files,
    cmd::import_dropped_files, cmd::list_queues, cmd::create_queue, cmd::update_queue, cmd::delete_queue,
    cmd::start_queue, cmd::stop_queue, cmd::move_in_queue, cmd::set_queue, cmd::cancel_when_done,
    cmd::get_settings, cmd::save_settings, cmd::patch_settings, cmd::reset_settings, cmd::import_settings,
    cmd::export_settings, cmd::set_ui_language, cmd::install_integration, cmd::integration_status,
    cmd::app_info, cmd::media_players, cmd::play_sound, cmd::player_window_buttons, cmd::service_lock,
    cmd::quit_app, cmd::release_main_window, cmd::check_service_status, cmd::get_pending, cmd::cancel_pending,
    cmd::confirm_pending, cmd::new_pending_from_url, cmd::new_pending_links, cmd::get_pending_links,
    cmd::cancel_pending_links, cmd::add_links, cmd::batch_expand, cmd::import_list, cmd::export_list,
    cmd::grabber_start, cmd::grabber_state, cmd::grabber_stop, cmd::grabber_load_project,
    cmd::grabber_save_project, cmd::probe_url, cmd::probe_pending, cmd::open_window, cmd::close_window,
    cmd::read_clipboard_text, cmd::play_download, cmd::play_info, cmd::play_with, cmd::play_status,
    cmd::play_subtitles, cmd::play_probe, cmd::play_remux, cmd::zip_preview, cmd::check_for_update,
    cmd::install_update, cmd::pending_update, cmd::cancel_update, cmd::tool_status, cmd::install_tool,
    cmd::update_tool, cmd::selftest_eval, cmd::selftest_report, cmd::selftest_plant_orphan>;

inline constexpr std::size_t kCommandCount = std::tuple_size_v<AllCommands>;

}  // namespace jorv::app::commands
