/*
 * Binds the commands that list, start, pause, open and delete downloads to the bodies that carry
 * them out. The list commands write their JSON while walking the engine's records. The commands
 * that open something turn an id into a path with path_of, then hand that path to the opener.
 * Pausing, downloading again and the zip preview are coroutines, answered once the awaited work
 * has ended. A failure leaves as an unexpected value made by download_failure, and a success with
 * nothing to tell answers null_answer().
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/commands/bodies.hpp"
#include "app/commands/opener.hpp"
#include "app/commands/records.hpp"
#include "app/window_host.hpp"
#include "common/json.hpp"
#include "core/manager/address_refresh.hpp"
#include "core/manager/inner.hpp"
#include "core/zip/zip_preview.hpp"

namespace jorv::app::commands {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

std::unexpected<core::Failure> download_failure(core::Failure failure) {
    return std::unexpected(std::move(failure));
}

// For failures found here, which have a text only; the overload above passes on a failure the
// engine or the opener already made.
std::unexpected<core::Failure> download_failure(std::string words) {
    return std::unexpected(core::Failure::words(std::move(words)));
}

// The finished file's path of a download, from a copy of its record.
std::expected<fs::path, core::Failure> path_of(core::Inner& inner, Id id) {
    auto rec = inner.record(id);
    if (!rec) return download_failure("no such download");
    return fs::path(rec->save_dir) / rec->file_name;
}

// Looks at the entry itself without following a link, so a dangling symlink counts as existing. A
// status that can't be read, for example for lack of permission, sets ec and counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Answer open_file(Ctx& ctx, Id id) {
    auto path = path_of(*ctx.env.inner, id);
    if (!path) return download_failure(path.error());
    // The kind and the path go along as data beside the words, so this case can be told apart
    // without reading the text.
    if (!entry_exists(*path))
        return download_failure(core::Failure(
            core::FailureKind::FileMissing, path->string() + " does not exist", {{"path", path->string()}}));
    if (auto r = ctx.env.opener->open(*path); !r) return download_failure(r.error());
    return null_answer();
}

// Reveals the file when it is there; otherwise opens the folder it would be in, creating that
// folder first if needed.
Answer open_folder(Ctx& ctx, Id id) {
    auto path = path_of(*ctx.env.inner, id);
    if (!path) return download_failure(path.error());
    if (entry_exists(*path)) {
        if (auto r = ctx.env.opener->reveal(*path); !r) return download_failure(r.error());
        return null_answer();
    }
    fs::path folder = path->parent_path();
    // An empty save_dir with the name a.zip gives the path a.zip, whose parent is empty: there is
    // nothing to create or open.
    if (folder.empty()) return download_failure("no folder");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Only ec tells of a failure: create_directories also returns false when the folder already
    // exists.
    if (ec) return download_failure(ec.message());
    if (auto r = ctx.env.opener->open(folder); !r) return download_failure(r.error());
    return null_answer();
}

Answer open_with(Ctx& ctx, Id id, Text app_path) {
    auto path = path_of(*ctx.env.inner, id);
    if (!path) return download_failure(path.error());
    if (auto r = ctx.env.opener->spawn({app_path, path->string()}); !r) return download_failure(r.error());
    return null_answer();
}

// Answered once the runs have stopped and stored what they wrote, so a kill after the answer loses nothing.
common::Task<Answer> pause_downloads(Ctx ctx, Ids ids) {
    auto inner = ctx.env.inner;
    // All ids are handed to pause before the first wait. The waits then go one by one, so the
    // answer comes after the slowest run.
    inner->pause(ids);
    for (Id id : ids) co_await inner->wait_stopped(id);
    co_return null_answer();
}

// Ctx is taken by value, unlike in the plain bodies: the coroutine's frame must own it across
// co_await, when the caller's may be gone.
common::Task<Answer> redownload(Ctx ctx, Id id) {
    auto inner = ctx.env.inner;
    auto done = co_await inner->redownload(id);
    if (!done) co_return download_failure(done.error());
    co_return null_answer();
}

common::Task<Answer> zip_preview(Ctx ctx, Id id) {
    auto listing = co_await core::zippreview::preview(ctx.env.inner, id);
    if (!listing) co_return download_failure(listing.error());
    co_return json::write(*listing);
}

}  // namespace

void bind_download_bodies(Dispatcher& d) {
    d.bind<cmd::list_downloads>([](Ctx& ctx) -> Answer {
        // Written straight from the records: the list can hold many thousands of downloads, and a copy of
        // every view costs more than writing it. A view is written in well under 1 KiB.
        json::Writer w(false, 1024 * ctx.env.inner->download_count() + 16);
        w.begin_array();
        ctx.env.inner->each_view([&](const core::DownloadInfo& v) { json::detail::write_value(w, v); });
        w.end_array();
        return w.take();
    });
    d.bind<cmd::list_downloads_page>([](Ctx& ctx, std::optional<Id> after, Id limit) -> Answer {
        // Bounded so that no answer holds the whole list: the page asks for the rest in stretches.
        constexpr Id most = 10'000;
        const auto& inner = *ctx.env.inner;
        // A limit of 50,000 gives 10,000 rows. The cap also bounds the size passed to the writer
        // below, at 1024 * 10,000 + 1024 bytes.
        const Id rows = std::min(limit, most);
        // A `DownloadPage` written straight from the records, as the whole list is.
        json::Writer w(false, 1024 * rows + 1024);
        w.begin_object();
        w.key("items");
        w.begin_array();
        // Writes the items as it walks, so it must stay between begin_array and end_array. Whether
        // more follow is known only afterwards, which is why that key comes after the items.
        const bool more = inner.each_view_after(
            after.value_or(0), rows, [&](const core::DownloadInfo& v) { json::detail::write_value(w, v); });
        w.end_array();
        // Counted for the first page only, the one asked for without "after"; later pages write an
        // empty optional. An explicit "after" of 0 starts at the same place but gets no counts.
        // The first page takes its total from the first node, so nodes must not be empty there.
        std::optional<ListCounts> counts;
        if (!after) counts = list_counts(inner);
        const std::uint64_t total = counts ? counts->nodes.front().count : inner.download_count();
        w.key("more");
        w.boolean(more);
        w.key("total");
        w.integer(total);
        w.key("counts");
        json::detail::write_value(w, counts);
        w.end_object();
        return w.take();
    });
    d.bind<cmd::get_download>([](Ctx& ctx, Id id) -> Answer {
        auto detail = ctx.env.inner->detail(id);
        if (!detail) return download_failure("no such download");
        return write_detail(*detail);
    });
    d.bind<cmd::start_downloads>([](Ctx& ctx, Ids ids) -> Answer {
        if (auto started = ctx.env.inner->start(ids); !started) return download_failure(started.error());
        return null_answer();
    });
    d.bind<cmd::pause_downloads>(pause_downloads);
    d.bind<cmd::delete_downloads>([](Ctx& ctx, Ids ids, bool delete_files) -> Answer {
        // A progress window must not outlive its download.
        if (ctx.env.windows) {
            // Id 42 closes the window labelled progress-42.
            for (Id id : ids) ctx.env.windows->close("progress-" + std::to_string(id));
        }
        ctx.env.inner->delete_downloads(ids, delete_files);
        return null_answer();
    });
    d.bind<cmd::resume_all>([](Ctx& ctx) -> Answer {
        if (auto resumed = ctx.env.inner->resume_all(); !resumed) return download_failure(resumed.error());
        return null_answer();
    });
    d.bind<cmd::stop_all>([](Ctx& ctx) -> Answer {
        ctx.env.inner->stop_all();
        return null_answer();
    });
    // A decimal number is already valid JSON, so the count is answered without a writer.
    d.bind<cmd::delete_completed>(
        [](Ctx& ctx) -> Answer { return std::to_string(ctx.env.inner->delete_completed()); });
    d.bind<cmd::refresh_address>([](Ctx& ctx, Id id) -> Answer {
        if (auto r = ctx.address_refresh().ask(id); !r) return download_failure(r.error());
        return null_answer();
    });
    d.bind<cmd::open_file>(open_file);
    d.bind<cmd::open_folder>(open_folder);
    d.bind<cmd::open_with>(open_with);
    d.bind<cmd::redownload>(redownload);
    d.bind<cmd::zip_preview>(zip_preview);
    d.bind<cmd::find_orphan_parts>(
        [](Ctx& ctx) -> Answer { return json::write(ctx.env.inner->find_orphan_parts()); });
    d.bind<cmd::delete_orphan_parts>([](Ctx& ctx, Texts paths) -> Answer {
        return std::to_string(ctx.env.inner->delete_orphan_parts(paths));
    });
}

}  // namespace jorv::app::commands
