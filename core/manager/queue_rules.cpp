/*
 * Keeps the queue rules that need nothing from the running engine: the built-in queues and their
 * limits, the reading of schedule times, and a count of bytes over time. start_due and in_window
 * both read times through parse_hhmm, but treat an unreadable one differently: a start is then not
 * due, while the window counts as open. The quota tracker gets the time from its caller and takes
 * no lock, so callers must serialize access to it.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/text.hpp"
#include "core/manager/queues.hpp"

namespace jorv::core::queues {
namespace {

// Any id other than the main one gets the sync queue's values.
Queue builtin(std::string_view id) {
    Queue q;
    q.id = std::string(id);
    q.builtin = true;
    if (id == kMain) {
        q.name = "Main download queue";
        q.files_at_once = 4;
    } else {
        q.name = "Synchronization queue";
        q.files_at_once = 1;
        q.sync_every_minutes = 60;
    }
    q.max_retries = 10;
    return q;
}

std::optional<unsigned> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The digit test covers the whole text because from_chars stops at the first other character
    // and would read "8x" as 8.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

void ensure_builtin(std::vector<Queue>& queues) {
    auto find = [&queues](std::string_view id) {
        return std::find_if(queues.begin(), queues.end(), [id](const Queue& q) { return q.id == id; });
    };
    // Main goes to the front and sync right behind main. Each insert invalidates iterators, hence
    // the fresh search for main below.
    if (find(kMain) == queues.end()) queues.insert(queues.begin(), builtin(kMain));
    if (find(kSync) == queues.end()) {
        auto main = find(kMain);
        auto at = main == queues.end() ? queues.begin() : main + 1;
        queues.insert(at, builtin(kSync));
    }
    for (auto& q : queues) {
        // Worked out from the id, whatever flag the list came with.
        q.builtin = q.id == kMain || q.id == kSync;
        q.files_at_once = std::clamp<std::uint32_t>(q.files_at_once, 1, 32);
        if (q.id == kSync && !q.sync_every_minutes) q.sync_every_minutes = 60;
    }
}

// Accepts "8:5" as well as "08:05"; "24:00", "8:05:00" and spaces next to the colon give nothing.
std::optional<std::pair<int, int>> parse_hhmm(std::string_view text) {
    auto t = common::text::trim(text);
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = number(t.substr(0, colon));
    auto m = number(t.substr(colon + 1));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::pair{static_cast<int>(*h), static_cast<int>(*m)};
}

bool start_due(const QueueSchedule& s, const LocalTime& now) {
    if (!s.start_enabled) return false;
    auto at = parse_hhmm(s.start_time);
    if (!at || at->first != now.hour || at->second != now.minute) return false;
    // Text is compared, so the date must be zero-padded like 2025-03-07. Weekdays do not matter in
    // this mode; in others an empty day list means every day.
    if (s.mode == "once") {
        if (!s.once_date) return false;
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", now.year, now.month, now.day);
        return *s.once_date == date;
    }
    return s.days.empty() || std::find(s.days.begin(), s.days.end(), now.weekday) != s.days.end();
}

bool in_window(const QueueSchedule& s, const LocalTime& now) {
    if (!s.stop_enabled) return true;
    auto a = parse_hhmm(s.start_time);
    auto b = parse_hhmm(s.stop_time);
    if (!a || !b) return true;
    int start = a->first * 60 + a->second;
    int stop = b->first * 60 + b->second;
    int n = now.hour * 60 + now.minute;
    // The second half handles windows past midnight. For 22:00 to 06:00 (1320 and 360), 23:30 is
    // 1410 and inside, while 06:00 itself is outside. Equal times give an empty window.
    return (start <= n && n < stop) || (stop < start && (n >= start || n < stop));
}

void QuotaTracker::add(std::uint64_t n, SteadyTime now) {
    // Bytes within a minute of the newest bucket's start share it, which keeps the list short.
    if (!buckets_.empty() && now - buckets_.back().first < std::chrono::seconds(60)) {
        buckets_.back().second += n;  // also when now lies before the bucket's start
    } else {
        buckets_.emplace_back(now, n);
    }
    while (buckets_.size() > kMaxBuckets) buckets_.pop_front();
}

std::uint64_t QuotaTracker::used_within(std::chrono::steady_clock::duration window, SteadyTime now) const {
    std::uint64_t sum = 0;
    for (const auto& [start, bytes] : buckets_) {
        // A bucket counts whole or not at all, by its start. One that starts after now has age
        // zero and counts.
        auto age = now > start ? now - start : std::chrono::steady_clock::duration::zero();
        if (age <= window) sum += bytes;
    }
    return sum;
}

}  // namespace jorv::core::queues
