/*
 * Decides from a stored record and its rows whether a download can be continued or was already
 * finished, and runs the engine until no restart is due. Two helpers copy the figures of a
 * response or a checkpoint into the record. run_with_restarts passes each outcome to Restarts,
 * whose count and single-connection switch last for the whole loop.
 */
#include "core/engine/policy.hpp"

#include <filesystem>
#include <system_error>

#include "core/filename.hpp"

namespace jorv::core::engine {

std::optional<ResumeState> resume_point(const DownloadRecord& rec, std::span<const StoredSegment> rows) {
    if (rec.resumable != true || !rec.temp_path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*rec.temp_path, ec)) return std::nullopt;
    if (rows.empty()) return std::nullopt;
    auto table = SegTable::from_stored(rows);
    if (rec.size) {
        // covers checks the layout, not completeness: a hole between rows or a done count above
        // its range's length means a fresh start.
        if (!table.covers(*rec.size)) return std::nullopt;
        return ResumeState{*rec.temp_path, std::move(table), rec.size};
    }
    const auto& segs = table.segments();
    if (segs.size() != 1 || segs[0].start != 0 || segs[0].end) return std::nullopt;
    return ResumeState{*rec.temp_path, std::move(table), std::nullopt};
}

std::optional<std::filesystem::path> placed_file(const DownloadRecord& rec,
                                                 std::span<const StoredSegment> rows) {
    namespace fs = std::filesystem;
    if (!rec.size || *rec.size == 0 || !rec.temp_path || rows.empty()) return std::nullopt;
    auto target = fs::path(rec.save_dir) / rec.file_name;
    if (fs::path(*rec.temp_path) != util::part_path(target)) return std::nullopt;
    std::error_code ec;
    // Only a part file known to be gone: one that cannot be looked at may still hold the data.
    if (fs::symlink_status(*rec.temp_path, ec).type() != fs::file_type::not_found) return std::nullopt;
    auto table = SegTable::from_stored(rows);
    // covers limits each done count to its segment's length, so a sum equal to the size means that
    // every segment is full.
    if (!table.covers(*rec.size) || table.done_total() != *rec.size) return std::nullopt;
    if (!fs::is_regular_file(fs::symlink_status(target, ec)) || fs::file_size(target, ec) != *rec.size || ec)
        return std::nullopt;
    return target;
}

void take_first_response(DownloadRecord& rec, const FirstResponse& first, const std::filesystem::path& part) {
    rec.final_url = first.final_url;
    rec.size = first.total_size;
    rec.resumable = first.resumable;
    // A response without a type leaves the stored one, while absent validators overwrite the old
    // ones, so none from an earlier response stay.
    if (first.mime_type) rec.mime = first.mime_type;
    rec.etag = first.etag;
    rec.last_modified = first.last_modified;
    rec.temp_path = part.string();
    rec.downloaded = 0;
}

void take_checkpoint(DownloadRecord& rec, std::optional<std::uint64_t> total, const SegTable& table) {
    rec.downloaded = table.done_total();
    if (total) rec.size = total;
}

bool Restarts::again(RunOutcome& out, Live& live) {
    Failure text;
    bool changed = false;
    if (auto* c = out.get<RunOutcome::Changed>()) {
        text = c->text;
        changed = true;
    } else if (auto* r = out.get<RunOutcome::RangesRefused>()) {
        // Giving up, a body that broke off is what failed: the refused range only kept it from being
        // taken up.
        text = r->cause && count_ >= kMax ? *r->cause : r->text;
    } else {
        return false;
    }
    // text is a copy because this assignment destroys the alternative it came from. After three
    // restarts, the fourth run's outcome ends here.
    if (count_ >= kMax) {
        out = RunOutcome{RunOutcome::Failed{std::move(text)}};
        return false;
    }
    ++count_;
    // The first change restarts without touching the switch; a change on a later restart, or any
    // refusal, sets single_, which then stays on.
    if (changed && (count_ == 1 || single_)) {
        live.log("Restarting from the beginning: " + text.text);
    } else {
        single_ = true;
        live.log("Restarting with a single connection: " + text.text);
    }
    return true;
}

Task<RunOutcome> run_with_restarts(std::shared_ptr<Source> source, std::shared_ptr<EngineHost> host,
                                   std::shared_ptr<Live> live, std::uint64_t id, RunOptions options,
                                   std::optional<ResumeState> resume) {
    Restarts restarts;
    while (true) {
        auto out =
            co_await run_segmented(source, host, live, id, options, restarts.single(), std::move(resume));
        // A moved-from optional still holds a value. Without this reset the next attempt would be
        // handed a moved-from state instead of none.
        resume.reset();
        if (!restarts.again(out, *live)) co_return out;
    }
}

}  // namespace jorv::core::engine
