#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "core/views.hpp"

namespace jorv::app::commands {

void bind_integration_bodies(Dispatcher& d) {
    d.bind<cmd::install_integration>([](Ctx& ctx) -> Answer {
        ctx.env.inner->sync_extension();
        return common::json::write(ctx.env.inner->install_integration());
    });
    d.bind<cmd::integration_status>(
        [](Ctx& ctx) -> Answer { return common::json::write(ctx.env.inner->integration_status()); });
}

}  // namespace jorv::app::commands
