// The player's commands: opening a player on a download, its mode and addresses, and its progress.
#include <string>

#include "app/commands/bodies.hpp"
#include "app/player.hpp"
#include "app/window_host.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "core/play/file_view.hpp"
#include "core/play/server.hpp"

namespace jorv::app::commands {

namespace json = common::json;

void bind_play_bodies(Dispatcher& d) {
    d.bind<cmd::play_download>([](Ctx ctx, Id id) -> common::Task<Answer> {
        // Started first, so that the player page's policy can name the server's port.
        core::play::play_address(ctx.env.inner);
        if (auto r = ctx.env.inner->play_open(id); !r) co_return std::unexpected(r.error());
        ctx.env.windows->close("playready-" + std::to_string(id));
        if (auto r = ctx.env.windows->open("player", id); !r) co_return std::unexpected(r.error());
        co_return null_answer();
    });
    d.bind<cmd::play_info>([](Ctx ctx, Id id) -> common::Task<Answer> {
        auto info = core::play::play_urls(ctx.env.inner, id);
        if (!info) co_return std::unexpected(info.error());
        co_return json::write(*info);
    });
    d.bind<cmd::play_with>([](Ctx ctx, Id id, Text app_path) -> common::Task<Answer> {
        auto info = core::play::play_urls(ctx.env.inner, id);
        if (!info) co_return std::unexpected(info.error());
        if (auto r = player::open_in(app_path, *info); !r) co_return std::unexpected(r.error());
        co_return null_answer();
    });
    d.bind<cmd::play_status>([](Ctx& ctx, Id id) -> Answer {
        auto status = core::play::play_status(*ctx.env.inner, id);
        if (!status) return std::unexpected(std::string("no such download"));
        return json::write(*status);
    });
    // The window buttons are drawn by the page itself.
    d.bind<cmd::player_window_buttons>([](Ctx&, bool) -> Answer { return null_answer(); });
}

}  // namespace jorv::app::commands
