// The update commands: a check, the found update, the installation and its cancel. The updater's work
// blocks (requests, unpacking), so it runs on the blocking pool.
#include "app/commands/bodies.hpp"
#include "app/updater/updater.hpp"
#include "common/json.hpp"
#include "core/rt.hpp"

namespace jorv::app::commands {

void bind_update_bodies(Dispatcher& d, std::shared_ptr<updater::Updater> updater) {
    d.bind<cmd::check_for_update>([updater](Ctx) -> common::Task<Answer> {
        // Named jobs, moved in: g++ 12 destroys a closure built inside a co_await expression twice, and with
        // it a reference to the updater.
        auto check = [updater] { return updater->check_for_update(); };
        auto r = co_await core::rt::blocking(std::move(check));
        if (!r) co_return std::unexpected(core::Failure::words(r.error()));
        co_return *r ? (*r)->dump() : std::string("null");
    });
    d.bind<cmd::pending_update>([updater](Ctx&) -> Answer {
        auto found = updater->pending();
        return found ? found->dump() : std::string("null");
    });
    d.bind<cmd::install_update>([updater](Ctx) -> common::Task<Answer> {
        // Returns only when the installation failed: a success restarts the program.
        auto install = [updater] { return updater->install(); };
        auto failure = co_await core::rt::blocking(std::move(install));
        co_return std::unexpected(std::move(failure));
    });
    d.bind<cmd::cancel_update>([updater](Ctx&) -> Answer { return updater->cancel() ? "true" : "false"; });
}

}  // namespace jorv::app::commands
