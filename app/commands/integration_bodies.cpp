/*
 * Binds the two integration commands, each answering with the engine's result written as JSON.
 */
#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "core/relay/integration.hpp"
#include "core/views.hpp"

namespace jorv::app::commands {

void bind_integration_bodies(Dispatcher& d) {
    d.bind<cmd::install_integration>([](Ctx& ctx) -> Answer {
        // Runs before the install, so the answer is made with the sync already done.
        core::integration::sync_extension(*ctx.env.inner);
        return common::json::write(core::integration::install_integration(*ctx.env.inner));
    });
    d.bind<cmd::integration_status>([](Ctx& ctx) -> Answer {
        return common::json::write(core::integration::integration_status(*ctx.env.inner));
    });
}

}  // namespace jorv::app::commands
