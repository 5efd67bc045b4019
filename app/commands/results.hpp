#pragma once
// What each command of the index answers, as pages read it: one line per command, in the index's order.
// The page contract (tools/page_contract.cpp) writes the pages' types from these lines, the index and the
// records' field lists; a command of the index without a line here fails to build there. Bodies write
// their answers as JSON text, so the answer cannot be read off them: the line names the record the body
// writes. A command whose body comes later and whose answer is not fixed yet answers `Free`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/index.hpp"
#include "app/commands/records.hpp"
#include "app/page_events.hpp"
#include "core/store/orphans.hpp"
#include "core/views.hpp"

namespace jorv::app::commands {

// The answer `null` of a command that only acts.
struct Null {};
// Any JSON value: the pages get it unread.
using Free = JsonValue;
// One object with Base's keys followed by Own's (the detail view after the list view).
template <class Base, class Own>
struct Extends {};

struct WindowSize {
    double width = 0;
    double height = 0;
};

template <class C>
struct Result;

#define JORV_RESULT(command, ...) \
    template <>                   \
    struct Result<cmd::command> { \
        using type = __VA_ARGS__; \
    };

// Downloads.
JORV_RESULT(list_downloads, std::vector<core::DownloadInfo>)
JORV_RESULT(list_downloads_page, DownloadPage)
JORV_RESULT(get_download, Extends<core::DownloadInfo, DetailTail>)
JORV_RESULT(add_download, Id)
JORV_RESULT(start_downloads, Null)
JORV_RESULT(pause_downloads, Null)
JORV_RESULT(delete_downloads, Null)
JORV_RESULT(resume_all, Null)
JORV_RESULT(stop_all, Null)
JORV_RESULT(delete_completed, std::uint64_t)
JORV_RESULT(refresh_address, Null)
JORV_RESULT(open_file, Null)
JORV_RESULT(open_folder, Null)
JORV_RESULT(open_with, Null)
JORV_RESULT(move_download, core::DownloadInfo)
JORV_RESULT(update_download, core::DownloadInfo)
JORV_RESULT(redownload, Null)
JORV_RESULT(find_orphan_parts, std::vector<core::OrphanPart>)
JORV_RESULT(delete_orphan_parts, std::uint64_t)
JORV_RESULT(import_link_files, core::ImportResult)
JORV_RESULT(import_dropped_files, core::ImportResult)

// Queues.
JORV_RESULT(list_queues, std::vector<core::Queue>)
JORV_RESULT(create_queue, core::Queue)
JORV_RESULT(update_queue, core::Queue)
JORV_RESULT(delete_queue, Null)
JORV_RESULT(start_queue, Null)
JORV_RESULT(stop_queue, Null)
JORV_RESULT(move_in_queue, Null)
JORV_RESULT(set_queue, Null)
JORV_RESULT(cancel_when_done, Null)

// Settings, language, integration and system.
JORV_RESULT(get_settings, core::Settings)
JORV_RESULT(save_settings, core::Settings)
JORV_RESULT(patch_settings, core::Settings)
JORV_RESULT(reset_settings, core::Settings)
JORV_RESULT(import_settings, core::Settings)
JORV_RESULT(export_settings, Null)
JORV_RESULT(set_ui_language, Null)
JORV_RESULT(install_integration, core::IntegrationStatus)
JORV_RESULT(integration_status, core::IntegrationStatus)
JORV_RESULT(app_info, core::AppInfo)
JORV_RESULT(media_players, std::vector<core::MediaPlayer>)
JORV_RESULT(play_sound, Null)
JORV_RESULT(player_window_buttons, Null)
JORV_RESULT(service_lock, core::ServiceLock)
JORV_RESULT(quit_app, Null)
JORV_RESULT(release_main_window, Null)
JORV_RESULT(check_service_status, core::ServiceLock)

// Pending offers, link lists and the grabber.
JORV_RESULT(get_pending, core::PendingDownload)
JORV_RESULT(cancel_pending, Null)
JORV_RESULT(confirm_pending, Id)
JORV_RESULT(new_pending_from_url, Id)
JORV_RESULT(new_pending_links, Id)
JORV_RESULT(get_pending_links, core::PendingLinks)
JORV_RESULT(cancel_pending_links, Null)
JORV_RESULT(add_links, Ids)
JORV_RESULT(batch_expand, Texts)
JORV_RESULT(import_list, core::ListImport)
JORV_RESULT(export_list, std::uint64_t)
JORV_RESULT(grabber_start, Id)
JORV_RESULT(grabber_state, core::GrabberState)
JORV_RESULT(grabber_changes, core::GrabberChange)
JORV_RESULT(grabber_stop, Null)
JORV_RESULT(grabber_load_project, core::GrabberProject)
JORV_RESULT(grabber_save_project, Text)
JORV_RESULT(probe_url, core::ProbeResult)
JORV_RESULT(probe_pending, core::ProbeResult)

// Windows, clipboard and playback.
JORV_RESULT(open_window, Null)
JORV_RESULT(close_window, Null)
JORV_RESULT(read_clipboard_text, Text)
JORV_RESULT(play_download, Null)
JORV_RESULT(play_info, core::PlayInfo)
JORV_RESULT(play_with, Free)
JORV_RESULT(play_status, core::PlayStatus)
JORV_RESULT(play_subtitles, core::SubtitleCues)
JORV_RESULT(play_probe, core::PlayProbe)
JORV_RESULT(play_remux, core::RemuxStart)
JORV_RESULT(zip_preview, core::ZipListing)

// Self-update, site tool and self-test.
JORV_RESULT(check_for_update, std::optional<UpdateInfo>)
JORV_RESULT(install_update, Null)
JORV_RESULT(pending_update, std::optional<UpdateInfo>)
JORV_RESULT(cancel_update, bool)
JORV_RESULT(tool_status, core::ToolStatus)
JORV_RESULT(install_tool, core::ToolStatus)
JORV_RESULT(update_tool, core::ToolStatus)
JORV_RESULT(selftest_eval, Free)
JORV_RESULT(selftest_report, Free)
JORV_RESULT(selftest_plant_orphan, Free)
JORV_RESULT(selftest_folder, Text)

// The calling page's window and the desktop.
JORV_RESULT(set_title, Null)
JORV_RESULT(inner_size, WindowSize)
JORV_RESULT(scale_factor, double)
JORV_RESULT(set_size, Null)
JORV_RESULT(is_maximized, bool)
JORV_RESULT(is_minimized, bool)
JORV_RESULT(is_fullscreen, bool)
JORV_RESULT(minimize, Null)
JORV_RESULT(toggle_maximize, Null)
JORV_RESULT(set_keep_above, Null)
JORV_RESULT(center, Null)
JORV_RESULT(start_drag, Null)
JORV_RESULT(close, Null)
JORV_RESULT(set_appearance, Null)
// null when the user cancels
JORV_RESULT(dialog_folder, std::optional<Text>)
JORV_RESULT(dialog_file, std::optional<Text>)
JORV_RESULT(dialog_files, std::optional<Texts>)
JORV_RESULT(dialog_save, std::optional<Text>)
JORV_RESULT(open_url, Null)
JORV_RESULT(clipboard_write, Null)
JORV_RESULT(visibility, Null)

#undef JORV_RESULT

}  // namespace jorv::app::commands

namespace jorv::common::json {

template <>
struct Record<app::commands::WindowSize> {
    using T = app::commands::WindowSize;
    static constexpr std::string_view name = "WindowSize";
    static constexpr auto fields = Fields{field("width", &T::width), field("height", &T::height)};
};

}  // namespace jorv::common::json
