/*
 * Binds two groups of commands: settings and system facts, answered from the engine, and actions
 * on the desktop shell such as windows, sounds and the clipboard. Every answer that carries
 * settings goes through one helper that empties the passwords, so a new settings command must use
 * it too. The shell handlers share one ShellOps object, while opening a window goes to the window
 * host in the call's context.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/commands/bodies.hpp"
#include "app/commands/records.hpp"
#include "app/player.hpp"
#include "app/window_host.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/views.hpp"

namespace jorv::app::commands {
namespace {

namespace json = common::json;

// without_passwords takes its argument by value, so the passwords are cleared in a copy and the
// engine's settings keep theirs.
Answer settings_answer(const core::Settings& s) {
    return json::write(without_passwords(s));
}

// Drops spaces, tabs and line ends from both ends and keeps those inside: " /a b.wav\n" gives "/a
// b.wav", and a blank-only text gives an empty one. Each loop tests for empty first, because
// front() and back() need at least one character.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// The settings' own file for a sound kind; any kind but the first three is queueStop's.
std::string sound_file_setting(const core::Sounds& s, std::string_view kind) {
    if (kind == "complete") return s.complete_file;
    if (kind == "failed") return s.failed_file;
    if (kind == "queueStart") return s.queue_start_file;
    return s.queue_stop_file;
}

}  // namespace

void bind_settings_bodies(Dispatcher& d) {
    d.bind<cmd::get_settings>([](Ctx& ctx) -> Answer { return settings_answer(ctx.env.inner->settings()); });
    d.bind<cmd::save_settings>([](Ctx& ctx, core::Settings s) -> Answer {
        auto saved = ctx.env.inner->accept_settings(std::move(s));
        if (!saved) return std::unexpected(core::Failure::words(saved.error()));
        // Answers with the settings the engine returned, not with those the page sent.
        return settings_answer(*saved);
    });
    d.bind<cmd::patch_settings>([](Ctx& ctx, PatchOf<core::Settings> patch) -> Answer {
        // The patch goes on as JSON, not as a Settings record, in which a key the page left out
        // would look like one set to its default.
        auto s = ctx.env.inner->patch_settings(patch.json);
        if (!s) return std::unexpected(core::Failure::words(s.error()));
        return settings_answer(*s);
    });
    // A default-built Settings replaces the current ones. This goes through save_settings, whose
    // result is used directly, so there is no failure to answer here.
    d.bind<cmd::reset_settings>(
        [](Ctx& ctx) -> Answer { return settings_answer(ctx.env.inner->save_settings(core::Settings{})); });
    d.bind<cmd::import_settings>([](Ctx& ctx, Text path) -> Answer {
        auto s = ctx.env.inner->import_settings(path);
        if (!s) return std::unexpected(core::Failure::words(s.error()));
        return settings_answer(*s);
    });
    d.bind<cmd::export_settings>([](Ctx& ctx, Text path) -> Answer {
        if (auto r = ctx.env.inner->export_settings(path); !r)
            return std::unexpected(core::Failure::words(r.error()));
        return null_answer();
    });
    d.bind<cmd::service_lock>([](Ctx& ctx) -> Answer { return json::write(ctx.remote_status().view()); });
    // The call's own context holds the engine until the fetch is answered.
    d.bind<cmd::check_service_status>(
        [](Ctx ctx) -> common::Task<Answer> { co_return json::write(co_await ctx.remote_status().check()); });
    d.bind<cmd::media_players>([](Ctx&) -> Answer {
        const char* path = std::getenv("PATH");
        // getenv gives null when PATH is unset, and a string must not be built from null, so an
        // empty list of folders is passed instead.
        return json::write(player::media_players(path ? path : ""));
    });
    d.bind<cmd::app_info>([](Ctx& ctx) -> Answer {
        const auto& inner = *ctx.env.inner;
        auto found = inner.ffmpeg_path(inner.settings());
        std::optional<std::string> ffmpeg;
        if (found) ffmpeg = found->string();
        core::AppInfo info;
        info.version = inner.version();
        info.os = "linux";
        // A Linux path may hold bytes that are not UTF-8, but JSON text must be UTF-8, so both
        // paths are converted for display and may differ from the real ones.
        info.data_dir = common::utf8::lossy(inner.data_dir().string());
        info.db_path = common::utf8::lossy((inner.data_dir() / "jorv.db").string());
        // The flag and the path come from the same optional, so they cannot disagree.
        info.ffmpeg_found = ffmpeg.has_value();
        info.ffmpeg_path = ffmpeg;
        info.sends_stats = inner.stats().can_send();
        return json::write(info);
    });
}

void bind_shell_bodies(Dispatcher& d, std::shared_ptr<ShellOps> shell) {
    d.bind<cmd::quit_app>([shell](Ctx&) -> Answer {
        // Only asks the shell to hide to the tray; nothing in this handler ends the process.
        shell->hide_to_tray();
        return null_answer();
    });
    d.bind<cmd::release_main_window>([shell](Ctx&) -> Answer {
        shell->release_main_window();
        return null_answer();
    });
    d.bind<cmd::play_sound>([shell](Ctx& ctx, Text kind, std::optional<Text> file) -> Answer {
        std::optional<std::string> chosen = file;
        // The page's file wins, even an empty text; otherwise the setting for the kind is used.
        // With kind "failed", no file and failed_file " /s/a.wav", the shell gets "/s/a.wav". A
        // blank setting leaves the optional empty, and the shell is still called.
        if (!chosen) {
            auto configured = trimmed(sound_file_setting(ctx.env.inner->settings().sounds, kind));
            if (!configured.empty()) chosen = configured;
        }
        // The kind is moved away here, so the lookup in the settings has to come before.
        shell->play_sound_file(std::move(kind), std::move(chosen));
        return null_answer();
    });
    d.bind<cmd::open_window>([](Ctx ctx, Text kind, std::optional<Id> id) -> common::Task<Answer> {
        if (auto r = ctx.env.windows->open(kind, id); !r)
            co_return std::unexpected(core::Failure::words(r.error()));
        co_return null_answer();
    });
    d.bind<cmd::close_window>([shell](Ctx, Text label) -> common::Task<Answer> {
        shell->close_window(std::move(label));
        co_return null_answer();
    });
    d.bind<cmd::set_ui_language>([shell](Ctx&, Text code) -> Answer {
        shell->set_ui_language(std::move(code));
        return null_answer();
    });
    d.bind<cmd::read_clipboard_text>([shell](Ctx&) -> Answer {
        auto text = shell->read_clipboard_text();
        if (!text) return std::unexpected(core::Failure::words(text.error()));
        return json::write(*text);
    });
}

}  // namespace jorv::app::commands
