// The player's commands: opening a player on a download, its mode and addresses, its progress, and what
// the player asks of ffprobe and ffmpeg.
#include <string>

#include "app/commands/bodies.hpp"
#include "app/player.hpp"
#include "app/window_host.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "core/play/file_view.hpp"
#include "core/play/hub.hpp"
#include "core/play/media.hpp"
#include "core/play/server.hpp"

namespace jorv::app::commands {

namespace json = common::json;

void bind_play_bodies(Dispatcher& d) {
    d.bind<cmd::play_download>([](Ctx ctx, Id id) -> common::Task<Answer> {
        // Started first, so that the player page's policy can name the server's port.
        core::play::play_address(ctx.env.inner);
        if (auto r = ctx.env.inner->play_open(id); !r)
            co_return std::unexpected(core::Failure::words(r.error()));
        ctx.env.windows->close("playready-" + std::to_string(id));
        if (auto r = ctx.env.windows->open("player", id); !r)
            co_return std::unexpected(core::Failure::words(r.error()));
        co_return null_answer();
    });
    d.bind<cmd::play_info>([](Ctx ctx, Id id) -> common::Task<Answer> {
        auto info = core::play::play_urls(ctx.env.inner, id);
        if (!info) co_return std::unexpected(core::Failure::words(info.error()));
        co_return json::write(*info);
    });
    d.bind<cmd::play_with>([](Ctx ctx, Id id, Text app_path) -> common::Task<Answer> {
        auto info = core::play::play_urls(ctx.env.inner, id);
        if (!info) co_return std::unexpected(core::Failure::words(info.error()));
        // The player reads the server's address without a session; a finished file goes as its path.
        if (info->external && info->external->starts_with("http://"))
            core::play::hub(*ctx.env.inner).hand_out(id);
        if (auto r = player::open_in(app_path, *info); !r)
            co_return std::unexpected(core::Failure::words(r.error()));
        co_return null_answer();
    });
    d.bind<cmd::play_status>([](Ctx& ctx, Id id) -> Answer {
        auto status = core::play::play_status(*ctx.env.inner, id);
        if (!status) return std::unexpected(core::Failure::words("no such download"));
        return json::write(*status);
    });
    d.bind<cmd::play_probe>([](Ctx ctx, Id id) -> common::Task<Answer> {
        auto probe = co_await core::play::play_probe(ctx.env.inner, id);
        if (!probe) co_return std::unexpected(core::Failure::words(probe.error()));
        co_return json::write(*probe);
    });
    d.bind<cmd::play_remux>([](Ctx ctx, Id id, core::RemuxRequest request) -> common::Task<Answer> {
        auto started = co_await core::play::play_remux(ctx.env.inner, id, std::move(request));
        if (!started) co_return std::unexpected(core::Failure::words(started.error()));
        co_return json::write(*started);
    });
    d.bind<cmd::play_subtitles>(
        [](Ctx& ctx, Id id, Id run, std::uint32_t stream, std::uint64_t from) -> Answer {
            return json::write(core::play::play_subtitles(*ctx.env.inner, id, run, stream, from));
        });
    // The window buttons are drawn by the page itself.
    d.bind<cmd::player_window_buttons>([](Ctx&, bool) -> Answer { return null_answer(); });
}

}  // namespace jorv::app::commands
