#pragma once
// The index of every command a page may call: its name, the arguments it reads (in reading order, each
// with its key and type) and where its body runs. No other name is a command. Each entry is written once,
// in the lists below; the declarations of `cmd` and the index's tuples are made from them. Bodies are bound
// to these entries elsewhere; an entry without a body still reads its arguments first.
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
    Inline,    // in the dispatcher call, answered before it returns (or, behind an earlier call on the same
               // downloads, run on the runtime once that one is answered: CallOrder)
    Async,     // a task on the runtime
    AsyncJob,  // a task that hands its one engine or system call to the blocking pool
    Main,      // on the program's main thread, where windows live; answered when the body resolves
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
// A patch of a record R, passed on unread like a JsonValue; the pages' contract types it as a Partial<R>.
template <class R>
struct PatchOf {
    nlohmann::json json;
};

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

// The tables below name how a command runs without the enum's name.
using enum Runs;

// Downloads.
#define JORV_DOWNLOAD_COMMANDS(X)                                                              \
    X(list_downloads, Inline)                                                                  \
    X(list_downloads_page, Inline, Arg<"after", Opt<Id>>, Arg<"limit", Id>)                    \
    X(get_download, Inline, Arg<"id", Id>)                                                     \
    X(add_download, Inline, Arg<"req", AddRequest>)                                            \
    X(start_downloads, Inline, Arg<"ids", Ids>)                                                \
    X(pause_downloads, Async, Arg<"ids", Ids>)                                                 \
    X(delete_downloads, Inline, Arg<"ids", Ids>, Arg<"deleteFiles", bool>)                     \
    X(resume_all, Inline)                                                                      \
    X(stop_all, Inline)                                                                        \
    X(delete_completed, Inline)                                                                \
    X(refresh_address, Inline, Arg<"id", Id>)                                                  \
    X(open_file, Inline, Arg<"id", Id>)                                                        \
    X(open_folder, Inline, Arg<"id", Id>)                                                      \
    X(open_with, Inline, Arg<"id", Id>, Arg<"appPath", Text>)                                  \
    X(move_download, AsyncJob, Arg<"id", Id>, Arg<"newPath", Text>, Arg<"replace", Opt<bool>>) \
    X(update_download, AsyncJob, Arg<"id", Id>, Arg<"patch", DownloadPatch>)                   \
    X(redownload, Async, Arg<"id", Id>)                                                        \
    X(find_orphan_parts, AsyncJob)                                                             \
    X(delete_orphan_parts, AsyncJob, Arg<"paths", Texts>)                                      \
    X(import_link_files, AsyncJob, Arg<"paths", Texts>)                                        \
    X(import_dropped_files, AsyncJob, Arg<"", Bytes>)

// Queues.
#define JORV_QUEUE_COMMANDS(X)                                                              \
    X(list_queues, Inline)                                                                  \
    X(create_queue, Inline, Arg<"name", Text>)                                              \
    X(update_queue, Inline, Arg<"queue", Queue>)                                            \
    X(delete_queue, Inline, Arg<"id", Text>)                                                \
    X(start_queue, Inline, Arg<"id", Text>)                                                 \
    X(stop_queue, Inline, Arg<"id", Text>)                                                  \
    X(move_in_queue, Inline, Arg<"queueId", Text>, Arg<"ids", Ids>, Arg<"direction", Text>) \
    X(set_queue, Inline, Arg<"ids", Ids>, Arg<"queueId", Opt<Text>>)                        \
    X(cancel_when_done, Inline)

// Settings, language, integration and system.
#define JORV_SYSTEM_COMMANDS(X)                                                             \
    X(get_settings, Inline)                                                                 \
    X(save_settings, Inline, Arg<"settings", Settings>)                                     \
    X(patch_settings, Inline, Arg<"patch", PatchOf<core::Settings>>)                        \
    X(reset_settings, Inline)                                                               \
    X(import_settings, Inline, Arg<"path", Text>)                                           \
    X(export_settings, Inline, Arg<"path", Text>)                                           \
    X(set_ui_language, Inline, Arg<"code", Text>)                                           \
    /* These read browser profiles and copy the extension folder: off the page's thread. */ \
    X(install_integration, AsyncJob)                                                        \
    X(integration_status, AsyncJob)                                                         \
    X(app_info, Inline)                                                                     \
    X(media_players, Inline)                                                                \
    X(play_sound, Inline, Arg<"kind", Text>, Arg<"file", Opt<Text>>)                        \
    X(player_window_buttons, Inline, Arg<"show", bool>)                                     \
    X(service_lock, Inline)                                                                 \
    X(quit_app, Inline)                                                                     \
    X(release_main_window, Inline)                                                          \
    X(check_service_status, Async)

// Pending offers, link lists and the grabber.
#define JORV_PENDING_COMMANDS(X)                                                         \
    X(get_pending, Inline, Arg<"id", Id>)                                                \
    X(cancel_pending, Inline, Arg<"id", Id>)                                             \
    X(confirm_pending, Inline, Arg<"id", Id>, Arg<"req", AddRequest>)                    \
    X(new_pending_from_url, Inline, Arg<"url", Text>, Arg<"extra", Opt<PendingExtra>>)   \
    X(new_pending_links, Inline, Arg<"urls", Texts>, Arg<"source", LinksSource>)         \
    X(get_pending_links, Inline, Arg<"id", Id>)                                          \
    X(cancel_pending_links, Inline, Arg<"id", Id>)                                       \
    X(add_links, Inline, Arg<"req", AddLinksRequest>)                                    \
    X(batch_expand, Inline, Arg<"req", BatchRequest>)                                    \
    X(import_list, AsyncJob, Arg<"path", Text>)                                          \
    X(export_list, Inline, Arg<"path", Text>, Arg<"format", Text>, Arg<"ids", Ids>)      \
    X(grabber_start, Inline, Arg<"project", GrabberProject>)                             \
    X(grabber_state, Inline, Arg<"id", Id>, Arg<"from", Opt<Id>>, Arg<"limit", Opt<Id>>) \
    X(grabber_changes, Inline, Arg<"id", Id>, Arg<"from", Id>, Arg<"limit", Opt<Id>>)    \
    X(grabber_stop, Inline, Arg<"id", Id>)                                               \
    X(grabber_load_project, Inline, Arg<"path", Text>)                                   \
    X(grabber_save_project, Inline, Arg<"path", Text>, Arg<"project", GrabberProject>)   \
    X(probe_url, Async, Arg<"req", ProbeRequest>)                                        \
    X(probe_pending, Async, Arg<"id", Id>)

// Windows, clipboard and playback.
#define JORV_PLAYBACK_COMMANDS(X)                                                            \
    X(open_window, Async, Arg<"kind", Text>, Arg<"id", Opt<Id>>)                             \
    X(close_window, Async, Arg<"label", Text>)                                               \
    X(read_clipboard_text, AsyncJob)                                                         \
    X(play_download, Async, Arg<"id", Id>)                                                   \
    X(play_info, Async, Arg<"id", Id>)                                                       \
    X(play_with, Async, Arg<"id", Id>, Arg<"appPath", Text>)                                 \
    X(play_status, AsyncJob, Arg<"id", Id>)                                                  \
    X(play_subtitles, AsyncJob, Arg<"id", Id>, Arg<"run", Id>, Arg<"stream", std::uint32_t>, \
      Arg<"from", std::uint64_t>)                                                            \
    X(play_probe, Async, Arg<"id", Id>)                                                      \
    X(play_remux, Async, Arg<"id", Id>, Arg<"request", RemuxRequest>)                        \
    X(zip_preview, Async, Arg<"id", Id>)

// Self-update, site tool and self-test.
#define JORV_UPDATE_COMMANDS(X)                                   \
    X(check_for_update, Async)                                    \
    X(install_update, Async)                                      \
    X(pending_update, Inline)                                     \
    X(cancel_update, Inline)                                      \
    X(tool_status, Async)                                         \
    X(install_tool, Async)                                        \
    X(update_tool, Async)                                         \
    X(selftest_eval, Inline, Arg<"label", Text>, Arg<"js", Text>) \
    X(selftest_report, Inline, Arg<"report", JsonValue>)          \
    X(selftest_plant_orphan, Inline, Arg<"name", Text>)           \
    X(selftest_folder, Inline)

#define JORV_PAGE_COMMANDS(X) \
    JORV_DOWNLOAD_COMMANDS(X) \
    JORV_QUEUE_COMMANDS(X)    \
    JORV_SYSTEM_COMMANDS(X)   \
    JORV_PENDING_COMMANDS(X)  \
    JORV_PLAYBACK_COMMANDS(X) \
    JORV_UPDATE_COMMANDS(X)

// The calling page's own window and the desktop: titles, sizes, dialogs, the opener, the clipboard.
#define JORV_WINDOW_COMMANDS(X)                                                    \
    X(set_title, Main, Arg<"title", Text>)                                         \
    X(inner_size, Main)                                                            \
    X(scale_factor, Main)                                                          \
    X(set_size, Main, Arg<"width", double>, Arg<"height", double>)                 \
    X(is_maximized, Main)                                                          \
    X(is_minimized, Main)                                                          \
    X(is_fullscreen, Main)                                                         \
    X(minimize, Main)                                                              \
    X(toggle_maximize, Main)                                                       \
    X(start_drag, Main)                                                            \
    X(set_keep_above, Main, Arg<"on", bool>)                                       \
    X(center, Main)                                                                \
    X(close, Main)                                                                 \
    X(set_appearance, Main, Arg<"appearance", Opt<Text>>)                          \
    X(dialog_folder, Main, Arg<"title", Opt<Text>>, Arg<"defaultPath", Opt<Text>>) \
    X(dialog_file, Main, Arg<"title", Opt<Text>>, Arg<"defaultPath", Opt<Text>>,   \
      Arg<"filters", Opt<JsonValue>>)                                              \
    X(dialog_files, Main, Arg<"title", Opt<Text>>, Arg<"defaultPath", Opt<Text>>,  \
      Arg<"filters", Opt<JsonValue>>)                                              \
    X(dialog_save, Main, Arg<"title", Opt<Text>>, Arg<"defaultPath", Opt<Text>>,   \
      Arg<"filters", Opt<JsonValue>>)                                              \
    X(open_url, Main, Arg<"url", Text>)                                            \
    X(clipboard_write, Main, Arg<"text", Text>)                                    \
    X(visibility, Main, Arg<"visible", bool>)

// The declarations: `cmd::list_downloads` is Command<"list_downloads", Inline>, and so on.
#define JORV_DECLARE_COMMAND(name, runs, ...) using name = Command<#name, runs __VA_OPT__(, ) __VA_ARGS__>;
#define JORV_LIST_COMMAND(name, ...) , cmd::name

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

// Each command's type is named as the page calls it.
JORV_PAGE_COMMANDS(JORV_DECLARE_COMMAND)    // NOLINT(readability-identifier-naming)
JORV_WINDOW_COMMANDS(JORV_DECLARE_COMMAND)  // NOLINT(readability-identifier-naming)
}  // namespace cmd

namespace detail {
// The lists start with a comma; a leading void takes it.
template <class Void, class... C>
struct Listed {
    using type = std::tuple<C...>;
};
}  // namespace detail

// The commands of the pages' own work: downloads, queues, settings, offers, playback, update, self-test.
using AllCommands = detail::Listed<void JORV_PAGE_COMMANDS(JORV_LIST_COMMAND)>::type;
// The operations on the calling page's window and on the desktop, all of them run on the main thread.
using WindowCommands = detail::Listed<void JORV_WINDOW_COMMANDS(JORV_LIST_COMMAND)>::type;
// Everything the dispatcher answers.
using Index = decltype(std::tuple_cat(AllCommands{}, WindowCommands{}));

inline constexpr std::size_t kCommandCount = std::tuple_size_v<AllCommands>;

}  // namespace jorv::app::commands
