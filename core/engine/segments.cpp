/*
 * Keeps a download's ranges sorted by start and hands them to connections, cutting a range in two
 * when no idle one suits. take_work looks for the most bytes left; take_work_near, prepare_read
 * and farthest_worker go by a player's position. Splits end in push, which can reallocate and
 * re-sort, so pointers and references into the table must not be used afterwards, while an id
 * still finds its segment.
 */
#include "core/engine/segments.hpp"

#include <algorithm>

namespace jorv::core {

SegTable SegTable::single(std::optional<std::uint64_t> size) {
    SegTable t;
    // Ends are inclusive, so size 0 would wrap to 2^64 - 1 below; an empty table stands for an
    // empty file.
    if (size && *size == 0) return t;
    t.segs_.push_back(Seg{.start = 0,
                          .end = size ? std::optional(*size - 1) : std::nullopt,
                          .done = 0,
                          .worker = std::nullopt,
                          .id = 0});
    t.next_id_ = 1;
    return t;
}

SegTable SegTable::from_stored(std::span<const StoredSegment> rows) {
    std::vector<StoredSegment> sorted(rows.begin(), rows.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const StoredSegment& a, const StoredSegment& b) { return a.start < b.start; });
    SegTable t;
    t.segs_.reserve(sorted.size());
    for (const auto& r : sorted) {
        t.segs_.push_back(Seg{.start = r.start,
                              .end = r.end,
                              .done = r.downloaded,
                              .worker = std::nullopt,
                              .id = t.next_id_++});
    }
    return t;
}

std::vector<StoredSegment> SegTable::to_stored() const {
    std::vector<StoredSegment> rows;
    rows.reserve(segs_.size());
    for (const auto& s : segs_) {
        StoredSegment r;
        r.start = s.start;
        r.end = s.end;
        r.downloaded = s.done;
        rows.push_back(r);
    }
    return rows;
}

Seg* SegTable::find(std::uint32_t id) {
    for (auto& s : segs_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

const Seg* SegTable::find(std::uint32_t id) const {
    for (const auto& s : segs_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

void SegTable::sort() {
    std::stable_sort(segs_.begin(), segs_.end(),
                     [](const Seg& a, const Seg& b) { return a.start < b.start; });
}

std::uint32_t SegTable::push(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t done,
                             std::optional<std::uint32_t> worker) {
    auto id = next_id_++;
    segs_.push_back(Seg{.start = start, .end = end, .done = done, .worker = worker, .id = id});
    sort();
    return id;
}

std::uint32_t SegTable::insert_after_split(std::uint64_t start, std::uint64_t end,
                                           std::optional<std::uint32_t> worker) {
    return push(start, end, 0, worker);
}

bool SegTable::covers(std::uint64_t total) const {
    if (total == 0) {
        return std::all_of(segs_.begin(), segs_.end(), [](const Seg& s) { return !s.end || s.complete(); });
    }
    if (segs_.empty()) return false;
    std::uint64_t expect = 0;
    // For a total of 200, rows 0-99 and 100-199 pass. If the first ended at 89, the second would
    // have to start at 90, so the table is refused.
    for (const auto& s : segs_) {
        // An end at or past the total (a damaged row, say 2^64 - 1) would wrap below.
        if (s.start != expect || !s.end || *s.end < s.start || *s.end >= total) return false;
        if (s.done > *s.end - s.start + 1) return false;
        expect = *s.end + 1;
    }
    return expect == total;
}

std::uint64_t SegTable::done_total() const {
    std::uint64_t sum = 0;
    for (const auto& s : segs_) sum += s.done;
    return sum;
}

bool SegTable::all_complete() const {
    return std::all_of(segs_.begin(), segs_.end(), [](const Seg& s) { return s.complete(); });
}

std::uint64_t SegTable::largest_remaining() const {
    std::uint64_t best = 0;
    for (const auto& s : segs_) {
        if (s.end) best = std::max(best, s.remaining());
    }
    return best;
}

std::optional<std::uint32_t> SegTable::take_work(std::uint32_t w, bool allow_split) {
    Seg* best = nullptr;
    for (auto& s : segs_) {
        if (s.worker || s.complete()) continue;
        if (!s.end) {
            // Open-ended counts as the largest possible; the earliest such one wins a tie.
            if (!best || best->end) best = &s;
            continue;
        }
        if (!best) {
            best = &s;
        } else if (best->end && s.remaining() > best->remaining()) {
            best = &s;
        }
    }
    if (best) {
        best->worker = w;
        return best->id;
    }
    if (allow_split) return split_largest(w);
    return std::nullopt;
}

std::optional<std::uint32_t> SegTable::split_largest(std::uint32_t w) {
    Seg* best = nullptr;
    for (auto& s : segs_) {
        if (!s.end) continue;
        auto r = s.remaining();
        if (r < kMinSplit) continue;
        if (!best || r > best->remaining()) best = &s;
    }
    if (!best) return std::nullopt;
    auto r = best->remaining();
    // Only the unfetched part is halved. Range 0-999,999 with 200,000 bytes done has 800,000 left,
    // so the cut is at 600,000 and each side has 400,000 to fetch.
    auto cut = best->position() + r / 2;
    auto old_end = *best->end;
    best->end = cut - 1;
    return insert_after_split(cut, old_end, w);
}

std::optional<std::uint32_t> SegTable::take_work_near(std::uint32_t w, std::uint64_t near,
                                                      std::uint64_t min_split, bool allow_split) {
    // Fold finished idle neighbours together so the table stays short while a player jumps around.
    // Only ranges that touch are folded: their done counts add up to exactly the merged length.
    std::vector<Seg> merged;
    merged.reserve(segs_.size());
    for (auto& s : segs_) {
        if (!merged.empty()) {
            auto& prev = merged.back();
            // complete() implies a known end, so *prev.end can be read. The folded segment keeps
            // the earlier id, and the later id no longer finds anything.
            if (prev.complete() && s.complete() && !prev.worker && !s.worker && *prev.end + 1 == s.start) {
                prev.end = s.end;
                prev.done += s.done;
                continue;
            }
        }
        merged.push_back(s);
    }
    segs_ = std::move(merged);

    // The first idle gap that ends at or after near is taken by table order, not by size; an idle
    // open-ended segment counts as well.
    for (auto& s : segs_) {
        if (s.worker) continue;
        if (!s.end || (!s.complete() && *s.end >= near)) {
            s.worker = w;
            return s.id;
        }
    }

    if (allow_split) {
        // The nearest range ahead that can be split gives its far part to the new connection: a piece of
        // `min_split` for the one on it, or half when less is left (a small file, a fast line). Splitting
        // the largest range anywhere would scatter the connections over the file, away from the player.
        auto piece = std::max(min_split, kMinSplit);
        for (auto& s : segs_) {
            if (!s.end || *s.end < near || s.remaining() / 2 < kMinSplit) continue;
            // With 10,000,000 bytes left and a piece of 4,000,000, the holder keeps 4,000,000 and
            // the new connection gets 6,000,000. With 6,000,000 left, each gets 3,000,000.
            auto cut = s.position() + std::min(piece, s.remaining() / 2);
            auto old_end = *s.end;
            s.end = cut - 1;
            return insert_after_split(cut, old_end, w);
        }
    }
    // Nothing ahead could be given out, so this falls back to gaps behind the player and, when
    // allowed, to the largest split anywhere.
    return take_work(w, allow_split);
}

// Because the table is sorted, the first match is the unfinished segment a reader at offset runs
// into first. It may start well past offset.
std::optional<std::size_t> SegTable::first_needed(std::uint64_t offset) const {
    for (std::size_t i = 0; i < segs_.size(); ++i) {
        const auto& s = segs_[i];
        if (!s.end || (!s.complete() && *s.end >= offset)) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> SegTable::prepare_read(std::uint64_t offset) {
    auto i = first_needed(offset);
    if (!i) return std::nullopt;
    auto& s = segs_[*i];
    // The first byte the reader will lack: offset itself, or the segment's position when that lies
    // further on. Being the larger of the two, it keeps both subtractions below from wrapping.
    auto target = std::max(offset, s.position());
    if (target - offset >= kEnoughAhead) return std::nullopt;
    if (target - s.position() <= kNearReader) {
        if (s.worker) return std::nullopt;
        return s.id;
    }
    if (!s.end) return std::nullopt;
    // With 0-99,999,999 at position 10,000,000 and a read at 50,000,000, the gap is too wide to
    // wait for, so an idle segment is cut off from 50,000,000 on. The old one keeps the 40,000,000
    // bytes before it.
    auto old_end = *s.end;
    s.end = target - 1;
    return insert_after_split(target, old_end, std::nullopt);
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> SegTable::farthest_worker(
    std::uint64_t offset, std::span<const std::uint64_t> readers) const {
    // Segments that a reader is waiting on or will soon reach are left out of the choice. A reader
    // with 32 MiB ready ahead of it protects none.
    std::vector<std::uint32_t> protected_ids;
    for (auto f : readers) {
        auto i = first_needed(f);
        if (!i) continue;
        const auto& s = segs_[*i];
        auto target = std::max(f, s.position());
        if (target - f >= kEnoughAhead) continue;
        if (target - s.position() <= kNearReader) protected_ids.push_back(s.id);
    }
    std::optional<std::pair<std::uint32_t, std::uint64_t>> best;
    constexpr std::uint64_t behind = std::uint64_t{1} << 62;
    for (const auto& s : segs_) {
        if (s.complete() || !s.worker) continue;
        if (std::find(protected_ids.begin(), protected_ids.end(), s.id) != protected_ids.end()) continue;
        auto p = s.position();
        // Positions behind offset get 2^62 added, so that they outrank those ahead. For offset
        // 100, a connection at 40 scores 2^62 + 60 and one at 900 scores 800, so the first is
        // picked.
        auto d = p >= offset ? p - offset : offset + behind - p;
        if (!best || d >= best->second) best = std::pair{*s.worker, d};
    }
    return best;
}

// The done count stays, so whichever connection takes the segment next can go on from its
// position().
void SegTable::release(std::uint32_t w) {
    for (auto& s : segs_) {
        if (s.worker == w) s.worker.reset();
    }
}

void SegTable::release_all() {
    for (auto& s : segs_) s.worker.reset();
}

}  // namespace jorv::core
