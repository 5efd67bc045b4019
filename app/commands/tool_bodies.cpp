// The site tool's status, install and update, for the Options dialog and File Info.
#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "media/tools.hpp"

namespace jorv::app::commands {

namespace {
Answer status_answer(const std::expected<core::ToolStatus, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return common::json::write(*r);
}
}  // namespace

void bind_tool_bodies(Dispatcher& d) {
    d.bind<cmd::tool_status>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        co_return common::json::write(co_await media::tools::ytdlp_version(inner));
    });
    d.bind<cmd::install_tool>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        co_return status_answer(co_await media::tools::install_ytdlp(inner));
    });
    d.bind<cmd::update_tool>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        co_return status_answer(co_await media::tools::update_ytdlp(inner));
    });
}

}  // namespace jorv::app::commands
