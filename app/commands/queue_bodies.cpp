#include "app/commands/bodies.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {
namespace {

namespace json = common::json;

}  // namespace

void bind_queue_bodies(Dispatcher& d) {
    d.bind<cmd::list_queues>([](Ctx& ctx) -> Answer { return json::write(ctx.env.inner->list_queues()); });
    d.bind<cmd::create_queue>(
        [](Ctx& ctx, Text name) -> Answer { return json::write(ctx.env.inner->create_queue(name)); });
    d.bind<cmd::update_queue>([](Ctx& ctx, core::Queue queue) -> Answer {
        auto q = ctx.env.inner->update_queue(queue);
        if (!q) return std::unexpected(core::Failure::words(q.error()));
        return json::write(*q);
    });
    d.bind<cmd::delete_queue>([](Ctx& ctx, Text id) -> Answer {
        if (auto r = ctx.env.inner->delete_queue(id); !r)
            return std::unexpected(core::Failure::words(r.error()));
        return null_answer();
    });
    d.bind<cmd::start_queue>([](Ctx& ctx, Text id) -> Answer {
        if (auto started = ctx.env.inner->start_queue(id); !started) return std::unexpected(started.error());
        return null_answer();
    });
    d.bind<cmd::stop_queue>([](Ctx& ctx, Text id) -> Answer {
        ctx.env.inner->stop_queue(id);
        return null_answer();
    });
    d.bind<cmd::move_in_queue>([](Ctx& ctx, Text queue, Ids ids, Text direction) -> Answer {
        ctx.env.inner->move_in_queue(queue, ids, direction);
        return null_answer();
    });
    d.bind<cmd::set_queue>([](Ctx& ctx, Ids ids, std::optional<Text> queue) -> Answer {
        ctx.env.inner->set_queue(ids, queue);
        return null_answer();
    });
    d.bind<cmd::cancel_when_done>([](Ctx& ctx) -> Answer {
        ctx.env.inner->cancel_when_done();
        return null_answer();
    });
}

}  // namespace jorv::app::commands
