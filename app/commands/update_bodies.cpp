// The update commands: a check, the found update, the installation and its cancel. The updater's work
// blocks (requests, unpacking), so it runs on the blocking pool.
#include "app/commands/bodies.hpp"
#include "app/updater/updater.hpp"
#include "common/json.hpp"
#include "core/rt.hpp"

namespace jorv::app::commands {

void bind_update_bodies(Dispatcher& d, std::shared_ptr<updater::Updater> updater) {
    d.bind<cmd::check_for_update>([updater](Ctx) -> common::Task<Answer> {
        auto r = co_await core::rt::blocking([updater] { return updater->check_for_update(); });
        if (!r) co_return std::unexpected(r.error());
        co_return *r ? (*r)->dump() : std::string("null");
    });
    d.bind<cmd::pending_update>([updater](Ctx&) -> Answer {
        auto found = updater->pending();
        return found ? found->dump() : std::string("null");
    });
    d.bind<cmd::install_update>([updater](Ctx) -> common::Task<Answer> {
        // Returns only when the installation failed: a success restarts the program.
        co_return std::unexpected(co_await core::rt::blocking([updater] { return updater->install(); }));
    });
    d.bind<cmd::cancel_update>([updater](Ctx&) -> Answer { return updater->cancel() ? "true" : "false"; });
}

}  // namespace jorv::app::commands
