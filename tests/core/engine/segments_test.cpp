#include "core/engine/segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace jorv::core;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

struct Row {
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::uint64_t done = 0;
    std::optional<std::uint32_t> worker = std::nullopt;
};

SegTable make(std::initializer_list<Row> rows) {
    SegTable t;
    for (const auto& r : rows) t.push(r.start, r.end, r.done, r.worker);
    return t;
}

// "start-end:done@worker#id" per segment, "-" for an absent end or worker.
std::string show(const SegTable& t) {
    std::string out;
    for (const auto& s : t.segments()) {
        if (!out.empty()) out += " ";
        out += std::to_string(s.start) + "-" + (s.end ? std::to_string(*s.end) : "") + ":" +
               std::to_string(s.done) + "@" + (s.worker ? std::to_string(*s.worker) : "-") + "#" +
               std::to_string(s.id);
    }
    return out;
}

}  // namespace

TEST(SegTable, Constructors) {
    auto empty = SegTable::single(0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.next_id(), 0u);
    EXPECT_TRUE(empty.covers(0));
    EXPECT_TRUE(empty.all_complete());

    EXPECT_EQ(show(SegTable::single(1000)), "0-999:0@-#0");
    EXPECT_EQ(SegTable::single(1000).next_id(), 1u);
    EXPECT_EQ(show(SegTable::single(std::nullopt)), "0-:0@-#0");

    // Rows come back sorted, ids in sorted order, all idle.
    std::vector<StoredSegment> rows{{500, 999, 20}, {0, 499, 499}, {1000, std::nullopt, 7}};
    auto t = SegTable::from_stored(rows);
    EXPECT_EQ(show(t), "0-499:499@-#0 500-999:20@-#1 1000-:7@-#2");
    EXPECT_EQ(t.next_id(), 3u);
    EXPECT_EQ(t.to_stored(),
              (std::vector<StoredSegment>{{0, 499, 499}, {500, 999, 20}, {1000, std::nullopt, 7}}));
}

TEST(SegTable, Covers) {
    struct Case {
        const char* what;
        SegTable table;
        std::uint64_t total;
        bool expect;
    };
    std::vector<Case> cases{
        {"contiguous, incomplete", make({{0, 499, 10}, {500, 999, 0}}), 1000, true},
        {"wrong total", make({{0, 499, 10}, {500, 999, 0}}), 1001, false},
        {"gap", make({{0, 499}, {501, 999}}), 1000, false},
        {"not from 0", make({{1, 999}}), 1000, false},
        {"open end", make({{0, 499}, {500, std::nullopt}}), 1000, false},
        {"done beyond length", make({{0, 499, 501}}), 500, false},
        {"empty table, size known", SegTable{}, 10, false},
        {"size 0, complete rows", make({{0, 9, 10}}), 0, true},
        {"size 0, incomplete row", make({{0, 9, 3}}), 0, false},
        {"size 0, open-ended only", make({{0, std::nullopt}}), 0, true},
        // Damaged rows: an end of 2^64 - 1 once wrapped to 0 and passed for a whole, written file.
        {"end 2^64-1, then the whole file", make({{0, UINT64_MAX}, {0, 999, 1000}}), 1000, false},
        {"end 2^64-1 last", make({{0, 499, 10}, {500, UINT64_MAX}}), 1000, false},
        {"end 2^64-1, size 0", make({{0, UINT64_MAX}}), 0, false},
        {"end past the total", make({{0, 1999, 5}}), 1000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.table.covers(c.total), c.expect) << c.what;
}

TEST(SegTable, SplitLargestHalvesWhatIsLeft) {
    auto t = make({{0, 999'999, 100'000, 0}});
    auto id = t.split_largest(1);
    ASSERT_EQ(id, 1u);
    EXPECT_EQ(show(t), "0-549999:100000@0#0 550000-999999:0@1#1");

    // The threshold: 131,071 left is not split, 131,072 is.
    auto below = make({{0, 131'070}});
    EXPECT_FALSE(below.split_largest(1));
    EXPECT_EQ(show(below), "0-131070:0@-#0");
    auto at = make({{0, 131'071}});
    EXPECT_EQ(at.split_largest(1), 1u);
    EXPECT_EQ(show(at), "0-65535:0@-#0 65536-131071:0@1#1");

    // Open-ended ranges are never split; equal remainders go to the earlier range.
    auto tie = make({{0, 299'999}, {300'000, 599'999}, {600'000, std::nullopt}});
    EXPECT_EQ(tie.split_largest(7), 3u);
    EXPECT_EQ(show(tie), "0-149999:0@-#0 150000-299999:0@7#3 300000-599999:0@-#1 600000-:0@-#2");
}

TEST(SegTable, TakeWork) {
    // Open-ended beats any bounded range; among bounded ones the largest remaining, ties to the earlier.
    auto t = make({{0, 999, 0}, {1000, 2999, 1000}, {3000, 3999, 0}, {4000, std::nullopt, 5}});
    EXPECT_EQ(t.take_work(1, false), 3u);
    EXPECT_EQ(t.take_work(2, false), 0u);  // 1000 left, tied with #1 and #2: the earliest
    EXPECT_EQ(t.take_work(3, false), 1u);
    EXPECT_EQ(t.take_work(4, false), 2u);
    EXPECT_FALSE(t.take_work(5, false));  // nothing idle and no split allowed
    EXPECT_FALSE(t.take_work(5, true));   // nothing large enough to split

    // Complete ranges are never handed out; with nothing idle a split is made for the caller.
    auto big = make({{0, 99, 100}, {100, 1'000'099, 0, 0}});
    EXPECT_EQ(big.take_work(1, true), 2u);
    EXPECT_EQ(show(big), "0-99:100@-#0 100-500099:0@0#1 500100-1000099:0@1#2");

    big.release(0);
    EXPECT_EQ(show(big), "0-99:100@-#0 100-500099:0@-#1 500100-1000099:0@1#2");
    big.release_all();
    EXPECT_EQ(show(big), "0-99:100@-#0 100-500099:0@-#1 500100-1000099:0@-#2");
}

TEST(SegTable, TakeWorkNear) {
    // Adjacent finished idle ranges fold together before the choice; a gap or a connection stops it.
    auto t = make({{0, 99, 100}, {100, 199, 100}, {200, 299, 100, 3}, {300, 399, 100}, {500, 599, 100}});
    EXPECT_FALSE(t.take_work_near(1, 0, kMiB, false));
    EXPECT_EQ(show(t), "0-199:200@-#0 200-299:100@3#2 300-399:100@-#3 500-599:100@-#4");

    // The first idle range that ends at or after the reader, not the largest one.
    auto near = make({{0, 10 * kMiB - 1, 0}, {10 * kMiB, 11 * kMiB - 1, 0}, {11 * kMiB, 40 * kMiB - 1, 0}});
    EXPECT_EQ(near.take_work_near(1, 10 * kMiB + 5, kMiB, true), 1u);

    // Nothing idle there: split the range under the reader right after its position, keeping
    // max(min_split, 128 KiB) for the connection already on it.
    auto busy = make({{0, 100 * kMiB - 1, 10 * kMiB, 0}});
    EXPECT_EQ(busy.take_work_near(1, 50 * kMiB, 2 * kMiB, true), 1u);
    EXPECT_EQ(show(busy), "0-12582911:10485760@0#0 12582912-104857599:0@1#1");

    // Too little left under the reader to split: fall back to the ordinary choice (here: none).
    auto small = make({{0, 3 * kMiB - 1, 0, 0}});
    EXPECT_FALSE(small.take_work_near(1, 0, 2 * kMiB, false));
    EXPECT_EQ(small.take_work_near(1, 0, 2 * kMiB, true), 1u);  // split_largest of the ordinary choice
    EXPECT_EQ(show(small), "0-1572863:0@0#0 1572864-3145727:0@1#1");
}

TEST(SegTable, NearAReaderASmallFileIsSplitAheadOfItNotWhereTheMostIsLeft) {
    // No range ahead holds two pieces: the nearest one ahead of the reader is halved, even where a
    // later one has more left.
    auto t = make({{0, 3 * kMiB - 1, 0, 0}, {3 * kMiB, 10 * kMiB - 1, 0, 1}});
    EXPECT_EQ(t.take_work_near(2, 0, 8 * kMiB, true), 2u);
    EXPECT_EQ(show(t), "0-1572863:0@0#0 1572864-3145727:0@2#2 3145728-10485759:0@1#1");

    // Behind the reader nothing is split; too little left anywhere ahead: the ordinary choice.
    auto behind = make({{0, 8 * kMiB - 1, 0, 0}, {8 * kMiB, 8 * kMiB + 99'999, 0, 1}});
    EXPECT_EQ(behind.take_work_near(2, 8 * kMiB, 8 * kMiB, true), 2u);
    EXPECT_EQ(show(behind), "0-4194303:0@0#0 4194304-8388607:0@2#2 8388608-8488607:0@1#1");
}

TEST(SegTable, PrepareRead) {
    // The connection is 5 MiB behind the reader: split at the reader, new range idle.
    auto behind = make({{0, 100 * kMiB - 1, 0, 0}});
    EXPECT_EQ(behind.prepare_read(5 * kMiB), 1u);
    EXPECT_EQ(show(behind), "0-5242879:0@0#0 5242880-104857599:0@-#1");

    // An idle range whose position is 0.5 MiB before the reader: start a connection on it as it is.
    auto idle = make({{0, 100 * kMiB - 1, 10 * kMiB}});
    EXPECT_EQ(idle.prepare_read(10 * kMiB + kMiB / 2), 0u);
    EXPECT_EQ(show(idle), "0-104857599:10485760@-#0");

    // The same range with a connection on it: it will get there by itself.
    auto worked = make({{0, 100 * kMiB - 1, 10 * kMiB, 4}});
    EXPECT_FALSE(worked.prepare_read(10 * kMiB + kMiB / 2));

    // The next 32 MiB after the reader are on disk already.
    auto ahead = make({{0, 40 * kMiB - 1, 40 * kMiB}, {40 * kMiB, 80 * kMiB - 1, 0}});
    EXPECT_FALSE(ahead.prepare_read(8 * kMiB));
    EXPECT_EQ(ahead.prepare_read(8 * kMiB + 1), 1u);

    // Everything from the reader on is complete; an open-ended range far behind is never split.
    auto done = make({{0, 99, 100}});
    EXPECT_FALSE(done.prepare_read(50));
    auto open = make({{0, std::nullopt, 0, 0}});
    EXPECT_FALSE(open.prepare_read(10 * kMiB));
}

TEST(SegTable, FarthestWorker) {
    // Connections 0..3; the reader sits at 50 MiB, where connection 2 is 0.5 MiB behind (protected).
    auto t = make({
        {0, 10 * kMiB - 1, kMiB, 0},          // behind the reader: farther than any work ahead
        {10 * kMiB, 20 * kMiB - 1, kMiB, 1},  // behind too, but closer
        {20 * kMiB, 60 * kMiB - 1, 29 * kMiB + kMiB / 2, 2},  // at 49.5 MiB: protected
        {60 * kMiB, 90 * kMiB - 1, 0, 3},                     // ahead by 10 MiB
        {90 * kMiB, 100 * kMiB - 1, 10 * kMiB},               // complete
    });
    std::vector<std::uint64_t> readers{50 * kMiB};
    auto far = t.farthest_worker(50 * kMiB, readers);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->first, 0u);
    EXPECT_EQ(far->second, 50 * kMiB + (std::uint64_t{1} << 62) - kMiB);

    // Work ahead only: the largest distance wins.
    auto ahead = make({{0, 10 * kMiB - 1, 5 * kMiB, 0},
                       {10 * kMiB, 20 * kMiB - 1, 0, 1},
                       {20 * kMiB, 30 * kMiB - 1, 0, 2}});
    auto f = ahead.farthest_worker(0, {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 2u);
    EXPECT_EQ(f->second, 20 * kMiB);
    EXPECT_FALSE(make({{0, 9, 10, 0}, {10, 19, 0}}).farthest_worker(0, {}));
}
