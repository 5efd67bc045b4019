/*
 * Binds the commands for adding, pending offers, link lists, probing and grabber runs to the core
 * calls that carry them out. A body receives arguments already read and typed, makes its call, and
 * turns the outcome into an Answer, which is JSON text or a failure. Nothing is kept here between
 * calls: offers, link lists and runs are named by id and looked up through Ctx.
 */
#include <type_traits>
#include "app/commands/bodies.hpp"
#include "app/commands/records.hpp"
#include "common/json.hpp"
#include "core/adds/batch.hpp"
#include "core/manager/grabber_runs.hpp"
#include "core/manager/grabber_task.hpp"
#include "core/manager/inner.hpp"

namespace jorv::app::commands {
namespace {

namespace json = common::json;

// Lets a body return a fixed text directly, since the unexpected converts to the failed side of
// Answer.
std::unexpected<core::Failure> add_failure(std::string_view text) {
    return std::unexpected(core::Failure::words(std::string(text)));
}

// A core::Failure is passed on whole, so a kind beside its text survives; another error type goes
// through Failure::words. The choice is made at compile time, so only the matching branch has to
// compile for E. T cannot be void, because the value itself is written as JSON.
template <class T, class E>
Answer write_or_fail(const std::expected<T, E>& r) {
    if constexpr (std::is_same_v<E, core::Failure>) {
        if (!r) return std::unexpected(r.error());
    } else {
        if (!r) return std::unexpected(core::Failure::words(r.error()));
    }
    return json::write(*r);
}

// The parameters are taken by value so that they live in the coroutine's frame while the probe is
// suspended; references could dangle by then. The copied shared pointer keeps the engine alive
// until the result is back.
common::Task<Answer> probe_url(Ctx ctx, core::ProbeRequest req) {
    auto inner = ctx.env.inner;
    auto result = co_await inner->probe_remote(std::move(req));
    co_return write_or_fail(result);
}

common::Task<Answer> probe_pending(Ctx ctx, Id id) {
    auto inner = ctx.env.inner;
    auto result = co_await inner->probe_pending(id);
    co_return write_or_fail(result);
}

}  // namespace

// Each bind replaces the not-found runner that the Dispatcher's constructor put under the name; a
// command absent from the index makes entries_.at throw. A body's parameters follow the command's
// argument tuple in order, and taken_args lets it leave out only optional ones at the end. Where
// the body runs is decided by C::runs, not here.
void bind_add_bodies(Dispatcher& d) {
    d.bind<cmd::add_download>([](Ctx& ctx, core::AddRequest req) -> Answer {
        return write_or_fail(ctx.env.inner->add(std::move(req)));
    });
    d.bind<cmd::get_pending>([](Ctx& ctx, Id id) -> Answer {
        auto view = ctx.pending().get_pending(id);
        if (!view) return add_failure("this download offer has expired");
        return json::write(*view);
    });
    // The outcome of the cancel is not looked at, so the answer is null even when the id names no
    // offer.
    d.bind<cmd::cancel_pending>([](Ctx& ctx, Id id) -> Answer {
        ctx.pending().cancel_pending(id);
        return null_answer();
    });
    d.bind<cmd::confirm_pending>([](Ctx& ctx, Id id, core::AddRequest req) -> Answer {
        return write_or_fail(ctx.pending().confirm_pending(id, std::move(req)));
    });
    d.bind<cmd::new_pending_from_url>(
        [](Ctx& ctx, Text url, std::optional<core::PendingExtra> extra) -> Answer {
            std::optional<std::string> user, password, referer;
            if (extra) {
                user = extra->user;
                referer = extra->referer;
                // An empty password is turned into none, while an empty user or referer is passed
                // on as it came. With user "u" and password "", the offer gets the user and no
                // password.
                if (extra->password && !extra->password->empty()) password = extra->password;
            }
            return write_or_fail(ctx.pending().new_pending_from_url(
                url, std::move(referer), std::move(user), std::move(password), core::PendingSource::Manual));
        });
    d.bind<cmd::new_pending_links>([](Ctx& ctx, Texts urls, core::LinksSource source) -> Answer {
        std::vector<std::pair<std::string, std::string>> links;
        links.reserve(urls.size());
        // The command carries addresses alone, so the second string of each pair stays empty. The
        // addresses can be moved out because urls is the body's own copy.
        for (auto& u : urls) links.emplace_back(std::move(u), std::string());
        return json::write(ctx.pending().new_pending_links(links, source, core::AddRequest{}));
    });
    d.bind<cmd::get_pending_links>([](Ctx& ctx, Id id) -> Answer {
        auto list = ctx.pending().get_pending_links(id);
        if (!list) return add_failure("this link list has expired");
        return json::write(*list);
    });
    d.bind<cmd::cancel_pending_links>([](Ctx& ctx, Id id) -> Answer {
        ctx.pending().cancel_pending_links(id);
        return null_answer();
    });
    // The expansion works from the request alone, so the context is left unnamed.
    d.bind<cmd::batch_expand>(
        [](Ctx&, core::BatchRequest req) -> Answer { return write_or_fail(core::batch::expand(req)); });
    d.bind<cmd::update_download>([](Ctx& ctx, Id id, core::DownloadPatch patch) -> Answer {
        return write_or_fail(ctx.env.inner->update(id, std::move(patch)));
    });
    // A file at the new path is replaced only when the caller says so: the save dialog asked the user.
    d.bind<cmd::move_download>([](Ctx& ctx, Id id, Text path, std::optional<bool> replace) -> Answer {
        return write_or_fail(ctx.env.inner->move_download(id, path, replace.value_or(false)));
    });
    // This body and the next return a Task, so the index has to list both commands as Async: only
    // that branch of run_call awaits what a body returns.
    d.bind<cmd::probe_url>(probe_url);
    d.bind<cmd::probe_pending>(probe_pending);
    d.bind<cmd::add_links>([](Ctx& ctx, core::AddLinksRequest req) -> Answer {
        return write_or_fail(ctx.pending().add_links(std::move(req)));
    });
    d.bind<cmd::import_list>(
        [](Ctx& ctx, Text path) -> Answer { return write_or_fail(ctx.env.inner->import_list(path)); });
    // path and format have the same type, so the compiler would not notice them swapped; their
    // order has to be that of the index.
    d.bind<cmd::export_list>([](Ctx& ctx, Text path, Text format, Ids ids) -> Answer {
        return write_or_fail(ctx.env.inner->export_list(path, format, ids));
    });
    d.bind<cmd::grabber_start>([](Ctx& ctx, core::GrabberProject project) -> Answer {
        return write_or_fail(ctx.env.inner->grabber_start(project));
    });
    // A run's files come a page at a time: a reader asks again from where the page ended.
    d.bind<cmd::grabber_state>(
        [](Ctx& ctx, Id id, std::optional<Id> from, std::optional<Id> limit) -> Answer {
            // A missing from starts the page at 0, while a missing limit is passed on for capped
            // to settle.
            auto state = ctx.grabber_runs().state(id, core::GrabberPage::capped(from.value_or(0), limit));
            if (!state) return add_failure("no such grabber run");
            return json::write(*state);
        });
    // Unlike in grabber_state, from is required here: a call without it is refused while its
    // arguments are read.
    d.bind<cmd::grabber_changes>([](Ctx& ctx, Id id, Id from, std::optional<Id> limit) -> Answer {
        auto change = ctx.grabber_runs().changes(id, core::GrabberPage::capped(from, limit));
        if (!change) return add_failure("no such grabber run");
        return json::write(*change);
    });
    d.bind<cmd::grabber_stop>([](Ctx& ctx, Id id) -> Answer {
        ctx.grabber_runs().stop(id);
        return null_answer();
    });
    // The project files do not touch the engine.
    d.bind<cmd::grabber_save_project>([](Ctx&, Text path, core::GrabberProject project) -> Answer {
        return write_or_fail(core::grabber_task::save_project(path, project));
    });
    d.bind<cmd::grabber_load_project>(
        [](Ctx&, Text path) -> Answer { return write_or_fail(core::grabber_task::load_project(path)); });
    d.bind<cmd::import_link_files>(
        [](Ctx& ctx, Texts paths) -> Answer { return json::write(ctx.env.inner->import_link_files(paths)); });
    // The bundle's files are read where they lie in the body.
    d.bind<cmd::import_dropped_files>([](Ctx& ctx, Bytes body) -> Answer {
        // The view borrows from body, which lives only until this lambda returns, so the import
        // has to be done with the bytes by then.
        std::string_view bytes(reinterpret_cast<const char*>(body.data.data()), body.data.size());
        return write_or_fail(ctx.env.inner->import_dropped_files(bytes));
    });
}

}  // namespace jorv::app::commands
