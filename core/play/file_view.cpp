/*
 * Works out which file on disk holds a download's bytes at the moment, how far they can be read,
 * and what progress a player is shown. file_view chooses between the final file and the temporary
 * one, and pairs the latter with a segment table: the run's live one, or one rebuilt from the
 * store when nothing runs. track_view does the same for a single growing track.
 * FileView::available then measures by file length or by segment table, depending on the state
 * chosen there.
 */
#include "core/play/file_view.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/engine/engine.hpp"
#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/routes.hpp"

namespace jorv::core::play {

namespace {

// The error code overload turns a missing or unreadable path into false instead of an exception.
bool regular(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

std::uint64_t length_of(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    // A file that cannot be measured counts as empty, so available reports nothing to read.
    return ec ? 0 : n;
}

std::filesystem::path final_path(const DownloadRecord& rec) {
    return std::filesystem::path(rec.save_dir) / rec.file_name;
}

// Pairs of [from, to] fractions of `total`, one per segment with bytes, joined where they touch.
std::vector<std::pair<double, double>> ranges_of(const std::vector<Seg>& segs, std::uint64_t total) {
    std::vector<std::pair<double, double>> out;
    auto t = static_cast<double>(total);
    for (const auto& s : segs) {
        if (s.done == 0) continue;
        double from = static_cast<double>(s.start) / t, to = static_cast<double>(s.start + s.done) / t;
        if (!out.empty() && std::abs(out.back().second - from) < 1e-9) {
            out.back().second = to;
        } else {
            out.emplace_back(from, to);
        }
    }
    return out;
}

}  // namespace

std::uint64_t FileView::available(std::uint64_t offset) const {
    switch (state) {
        case State::Whole:
        case State::Track: {
            auto len = length_of(path);
            // The comparison comes first because the subtraction is unsigned and would wrap for an
            // offset past the end.
            return len > offset ? len - offset : 0;
        }
        case State::Running: {
            // The lock is held until available_in has returned, since the run may change the table
            // meanwhile. The stored table is const and needs none.
            auto table = live->lock();
            return available_in(*table, offset);
        }
        case State::Stored:
            return available_in(*stored, offset);
    }
    return 0;
}

std::optional<FileView> file_view(const Inner& inner, std::uint64_t id) {
    auto snap = inner.play_snapshot(id);
    if (!snap) return std::nullopt;
    const auto& rec = snap->record;
    if (!snap->run) {
        // A completed download is looked for only at its final path; if the file was moved or
        // deleted, there is no view.
        if (rec.status == DownloadStatus::Completed) {
            auto p = final_path(rec);
            if (!regular(p)) return std::nullopt;
            return FileView{.size = std::nullopt, .path = p, .state = FileView::State::Whole};
        }
        if (!rec.temp_path || !regular(*rec.temp_path)) return std::nullopt;
        auto rows = inner.store().load_segments(id);
        auto table = std::make_shared<const SegTable>(SegTable::from_stored(rows));
        return FileView{
            .size = rec.size, .path = *rec.temp_path, .state = FileView::State::Stored, .stored = table};
    }
    auto table = snap->run->playback->table();
    if (!table) return std::nullopt;
    if (rec.temp_path && regular(*rec.temp_path)) {
        auto total = snap->run->progress().total;
        // The run's own total is preferred, with the recorded size as the fallback.
        return FileView{.size = total ? total : rec.size,
                        .path = *rec.temp_path,
                        .state = FileView::State::Running,
                        .playback = snap->run->playback,
                        .live = table};
    }
    // With a run but no temporary file left, the final path is tried before giving up.
    if (auto p = final_path(rec); regular(p)) return FileView{.path = p, .state = FileView::State::Whole};
    return std::nullopt;
}

std::expected<std::optional<FileView>, std::uint16_t> track_view(const Inner& inner, std::uint64_t id,
                                                                 std::string_view track) {
    auto handle = play::play_handle(inner, id);
    // An error means there is no play handle for this id; an empty optional means the handle
    // exists but the track has no file to read.
    if (!handle) return std::unexpected(std::uint16_t{404});
    auto view = handle->growing_view(track);
    if (!view || !regular(view->path)) return std::nullopt;
    return FileView{
        .size = view->total, .path = view->path, .state = FileView::State::Track, .finished = view->finished};
}

std::string mime_of(const Inner& inner, std::uint64_t id, std::string_view name) {
    // Nine is the length of ".jorvpart": film.mp4.jorvpart is typed as film.mp4. The recorded type
    // is used only when the name gives the generic one.
    if (name.ends_with(".jorvpart")) name.remove_suffix(9);
    auto type = mime_for(name);
    if (type == "application/octet-stream") {
        if (auto rec = inner.record(id); rec && rec->mime) return *rec->mime;
    }
    return type;
}

std::optional<PlayStatus> play_status(const Inner& inner, std::uint64_t id) {
    auto snap = inner.play_snapshot(id);
    if (!snap) return std::nullopt;
    const auto& v = snap->view;
    PlayStatus st{.status = v.status,
                  .downloaded = v.downloaded,
                  .size = v.size,
                  .speed = v.speed,
                  .eta = v.eta,
                  .stage = v.stage,
                  .ranges = {},
                  .can_seek_ahead = false,
                  .error = v.status == DownloadStatus::Failed ? snap->record.error : std::nullopt};
    if (v.status == DownloadStatus::Completed) {
        // One full range, without reading any segments.
        st.ranges = {{0.0, 1.0}};
        return st;
    }
    // Other kinds return with no ranges and without seeking ahead.
    if (snap->record.kind != Kind::Http && snap->record.kind != Kind::Ftp) return st;
    std::vector<Seg> segs;
    std::shared_ptr<SharedSegTable> live;
    if (snap->run) live = snap->run->playback->table();
    if (live) {
        // The segments are copied out while the temporary lock lives, to the end of this
        // statement, so the work below does not hold up the run.
        segs = live->lock()->segments();
    } else {
        segs = SegTable::from_stored(inner.store().load_segments(id)).segments();
    }
    // An unknown or zero size leaves the ranges empty, as no fraction can be formed.
    if (v.size && *v.size > 0) st.ranges = ranges_of(segs, *v.size);
    // Not yet knowing whether the download can resume counts as no.
    st.can_seek_ahead = snap->record.resumable.value_or(false);
    return st;
}

}  // namespace jorv::core::play
