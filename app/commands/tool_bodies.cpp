// The site tool's status, install and update, for the Options dialog and File Info.
#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "media/tools.hpp"

namespace jorv::app::commands {

namespace {
Answer status_answer(const std::expected<core::ToolStatus, std::string>& r) {
    if (!r) return std::unexpected(core::Failure::words(r.error()));
    return common::json::write(*r);
}
}  // namespace

void bind_tool_bodies(Dispatcher& d) {
    d.bind<cmd::tool_status>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        // Named before use: g++ 12 may destroy a temporary of a co_await nested in a call twice.
        auto status = co_await media::tools::ytdlp_version(inner);
        co_return common::json::write(status);
    });
    d.bind<cmd::install_tool>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        auto installed = co_await media::tools::install_ytdlp(inner);
        co_return status_answer(installed);
    });
    d.bind<cmd::update_tool>([](Ctx ctx) -> common::Task<Answer> {
        auto inner = ctx.env.inner;
        auto updated = co_await media::tools::update_ytdlp(inner);
        co_return status_answer(updated);
    });
}

}  // namespace jorv::app::commands
