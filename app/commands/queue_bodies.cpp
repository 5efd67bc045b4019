/*
 * Binds the queue commands to handlers that pass their arguments to the queue runner or the engine
 * and answer with JSON. Commands that return a queue or the list write it out, and those that only
 * act answer null. A refusal reaches the page as a failure, which happens only for update, delete
 * and start.
 */
#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/queue_runner.hpp"
#include "core/manager/when_done.hpp"

namespace jorv::app::commands {
namespace {

namespace json = common::json;

}  // namespace

void bind_queue_bodies(Dispatcher& d) {
    d.bind<cmd::list_queues>([](Ctx& ctx) -> Answer { return json::write(ctx.queues().list()); });
    d.bind<cmd::create_queue>(
        [](Ctx& ctx, Text name) -> Answer { return json::write(ctx.queues().create(name)); });
    d.bind<cmd::update_queue>([](Ctx& ctx, core::Queue queue) -> Answer {
        auto q = ctx.queues().update(queue);
        if (!q) return std::unexpected(core::Failure::words(q.error()));
        return json::write(*q);
    });
    d.bind<cmd::delete_queue>([](Ctx& ctx, Text id) -> Answer {
        if (auto r = ctx.queues().remove(id); !r) return std::unexpected(core::Failure::words(r.error()));
        return null_answer();
    });
    d.bind<cmd::start_queue>([](Ctx& ctx, Text id) -> Answer {
        // Starting goes through the engine, not the queue runner, and its error is passed on
        // without the words() wrapping that update and delete need.
        if (auto started = ctx.env.inner->start_queue(id); !started) return std::unexpected(started.error());
        return null_answer();
    });
    d.bind<cmd::stop_queue>([](Ctx& ctx, Text id) -> Answer {
        ctx.queues().stop(id);
        return null_answer();
    });
    d.bind<cmd::move_in_queue>([](Ctx& ctx, Text queue, Ids ids, Text direction) -> Answer {
        ctx.queues().move(queue, ids, direction);
        return null_answer();
    });
    // An absent queue is handed on as an empty optional, not as an empty name.
    d.bind<cmd::set_queue>([](Ctx& ctx, Ids ids, std::optional<Text> queue) -> Answer {
        ctx.queues().set_queue(ids, queue);
        return null_answer();
    });
    d.bind<cmd::cancel_when_done>([](Ctx& ctx) -> Answer {
        ctx.when_done().cancel();
        return null_answer();
    });
}

}  // namespace jorv::app::commands
