#pragma once
// The byte map of one download: which ranges exist, how far each has been received, and which
// connection works on which range. Every choice of what a connection fetches next is made here.
// Not synchronised itself: it always sits behind the run's mutex (SharedSegTable).
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/rt_locked.hpp"

namespace jorv::core {

// One byte range of the file.
struct Seg {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive; absent while the file's size is unknown
    std::uint64_t done = 0;            // bytes written from start on
    std::optional<std::uint32_t> worker;
    std::uint32_t id = 0;

    std::uint64_t position() const { return start + done; }
    // An open-ended segment is never complete.
    bool complete() const { return end && position() > *end; }
    // Bytes still to fetch; only meaningful with a known end (0 once the position is past it).
    std::uint64_t remaining() const {
        if (!end) return 0;
        auto p = position();
        return p > *end ? 0 : *end - p + 1;
    }

    bool operator==(const Seg&) const = default;
};

class SegTable {
  public:
    // A split never leaves either half below this.
    static constexpr std::uint64_t kMinSplit = 131'072;
    // prepare_read: a position this close before the reader will get there by itself...
    static constexpr std::uint64_t kNearReader = 1'048'576;
    // ...and this much data ahead of the reader is enough.
    static constexpr std::uint64_t kEnoughAhead = 33'554'432;

    SegTable() = default;

    // A fresh file: nothing for size 0, one range for a known size, one open-ended range otherwise.
    static SegTable single(std::optional<std::uint64_t> size);
    // A table rebuilt from stored rows: sorted by start, ids in that order, all idle.
    static SegTable from_stored(std::span<const StoredSegment> rows);
    // The rows to store, in table order.
    std::vector<StoredSegment> to_stored() const;

    const std::vector<Seg>& segments() const { return segs_; }
    std::uint32_t next_id() const { return next_id_; }
    bool empty() const { return segs_.empty(); }

    Seg* find(std::uint32_t id);
    const Seg* find(std::uint32_t id) const;

    // Appends a segment with the next id and keeps the table sorted; returns the id.
    std::uint32_t push(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t done = 0,
                       std::optional<std::uint32_t> worker = std::nullopt);
    // Drops every segment (an empty file).
    void clear() { segs_.clear(); }

    // Whether the table describes a whole file of `total` bytes (contiguous from 0, known ends, no
    // segment claiming more than its length). Completeness is not required.
    bool covers(std::uint64_t total) const;

    // Sum of the bytes written.
    std::uint64_t done_total() const;
    // Every segment complete (an empty table is).
    bool all_complete() const;
    // The largest remaining among segments with a known end (0 when none).
    std::uint64_t largest_remaining() const;

    // Work for connection w: the idle incomplete segment with the largest remaining (open-ended
    // counts as largest; ties to the earlier), else a split when allowed.
    std::optional<std::uint32_t> take_work(std::uint32_t w, bool allow_split);
    // Splits the second half off the segment with the largest remaining (at least kMinSplit).
    std::optional<std::uint32_t> split_largest(std::uint32_t w);
    // Work for a connection that should serve a player reading at `near`.
    std::optional<std::uint32_t> take_work_near(std::uint32_t w, std::uint64_t near, std::uint64_t min_split,
                                                bool allow_split);
    // Makes sure a connection will soon fetch the bytes at `offset`: an idle segment id to start a
    // connection on, or nothing.
    std::optional<std::uint32_t> prepare_read(std::uint64_t offset);
    // The connection least useful to the players: (connection, distance).
    std::optional<std::pair<std::uint32_t, std::uint64_t>> farthest_worker(
        std::uint64_t offset, std::span<const std::uint64_t> readers) const;

    // Clears the connection on every segment it holds.
    void release(std::uint32_t w);
    // Clears every assignment.
    void release_all();

  private:
    // The segment prepare_read would look at for `offset`, by index.
    std::optional<std::size_t> first_needed(std::uint64_t offset) const;
    std::uint32_t insert_after_split(std::uint64_t start, std::uint64_t end,
                                     std::optional<std::uint32_t> worker);
    void sort();

    std::vector<Seg> segs_;
    std::uint32_t next_id_ = 0;
};

// The table of a run behind its lock; shared by the driver, its workers and the playback registry.
// Lock order: this lock is the outermost of a run and is held only for table work and, in
// Ctl::write, for the write into the part (so that no split moves a segment's end meanwhile). While
// it is held nothing else is locked except the part writer's own leaf lock: no host, store, playback,
// run-state or connection lock, and no call out of the engine.
using SharedSegTable = rt::Locked<SegTable>;

}  // namespace jorv::core
