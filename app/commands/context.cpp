/*
 * Forwards Ctx's accessors to the engine behind env.inner, which must not be null; they are
 * defined apart from dispatch.hpp because that header only forward-declares core::Inner.
 */
#include "app/commands/dispatch.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {

core::Pending& Ctx::pending() const {
    return env.inner->pending();
}

core::QueueRunner& Ctx::queues() const {
    return env.inner->queues();
}

core::GrabberRuns& Ctx::grabber_runs() const {
    return env.inner->grabber_runs();
}

core::WhenDoneCountdown& Ctx::when_done() const {
    return env.inner->when_done();
}

core::RemoteStatus& Ctx::remote_status() const {
    return env.inner->remote_status();
}

core::AddressRefresh& Ctx::address_refresh() const {
    return env.inner->address_refresh();
}

}  // namespace jorv::app::commands
