/*
 * Lets tests run the download engine without a network by serving bytes from memory through
 * FakeSource and its FakeBody streams, with faults, stalls and delays set by hooks. TestHost takes
 * the engine's calls and keeps the latest table, the checkpoint times and the byte counts. A test
 * sets the knobs first, starts the run with start_run, then reads the records, which are locked or
 * atomic because the run may be on another thread. The remaining helpers make test data, turn an
 * outcome into text and follow the number of running connections.
 */
#pragma once
// An in-memory Source that can be told to fail, a host that keeps what the engine hands it, and a
// helper that runs one engine run to its outcome. For the engine's unit tests.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/rt.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::core::testing {

using namespace std::chrono_literals;

// The generator starts from a fixed seed, so the same n and seed give the same bytes on each call
// and a failing test can be repeated. Each draw supplies one byte, its lowest eight bits.
inline std::vector<std::byte> random_bytes(std::size_t n, unsigned seed = 1) {
    std::vector<std::byte> out(n);
    std::mt19937 gen(seed);
    for (auto& b : out) b = static_cast<std::byte>(gen() & 0xff);
    return out;
}

// A file that cannot be opened gives an empty result, just like an empty file, so a test that
// needs to tell them apart must check that the file exists.
inline std::vector<std::byte> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators take every byte as it is, whitespace included.
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(raw.size());
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

using ::jorv::tests::Sandbox;

// How one body behaves: deliver until `close_after` bytes and then end early, or fail with `error`
// after `error_after` bytes, or stall after `stall_after` bytes.
struct BodyPlan {
    // These limits count bytes delivered by this one body, not positions in the file. A body
    // opened at 1000 with close_after 100 delivers bytes 1000 to 1099 and then ends.
    std::optional<std::uint64_t> close_after = std::nullopt;
    std::optional<std::uint64_t> error_after = std::nullopt;
    // Must be set whenever error_after is, because chunk() dereferences it without a check.
    std::optional<FetchError> error = std::nullopt;
    std::optional<std::uint64_t> stall_after = std::nullopt;
};

// Has to be owned by a shared_ptr: first() and open() call shared_from_this() so that each body
// keeps its source alive, and that throws for an object on the stack.
class FakeSource : public Source, public std::enable_shared_from_this<FakeSource> {
  public:
    explicit FakeSource(std::vector<std::byte> data) : data_(std::move(data)) {}

    // Knobs, set before the run.
    bool size_known = true;
    // Only reported in the first response; open() serves ranges whatever this says.
    bool resumable = true;
    std::optional<std::string> etag;
    // Must be above zero, or a body would hand out empty chunks without ever advancing.
    std::size_t chunk_size = 64 * 1024;
    std::chrono::microseconds chunk_delay{0};
    // Each hook has its own count from 0: first() calls for first_fault, open() calls for
    // open_fault, and bodies handed out by either method for body_plan. An empty result means no
    // fault.
    std::function<std::optional<FetchError>(int call)> first_fault;
    std::function<std::optional<FetchError>(int call, std::uint64_t from)> open_fault;
    std::function<BodyPlan(int call)> body_plan;  // call 0 is the first response's body
    std::optional<std::size_t> max_bodies;        // refuse connections beyond this many at once

    struct Open {
        Instant at;
        std::uint64_t from;
        // Inclusive, as in an HTTP range; empty means up to the end of the data.
        std::optional<std::uint64_t> to;
    };
    // Returns a copy made under the lock, so a test may look while the run is still opening
    // connections.
    std::vector<Open> opens() {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int first_calls() {
        std::lock_guard lock(mutex_);
        return first_calls_;
    }
    // The most bodies that existed at the same moment, the first response's body included.
    int max_alive() const { return max_alive_.load(); }
    int refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // Empty both before set_known() was called and after a call with no size; set_known_called()
    // tells the two apart.
    std::optional<std::uint64_t> known_size() {
        std::lock_guard lock(mutex_);
        return known_;
    }
    bool set_known_called() {
        std::lock_guard lock(mutex_);
        return set_known_called_;
    }

    Task<std::expected<FirstResult, FetchError>> first() override;
    Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                std::optional<std::uint64_t> to) override;
    void set_known(std::optional<std::uint64_t> size, FirstResponse) override {
        std::lock_guard lock(mutex_);
        known_ = size;
        set_known_called_ = true;
    }

  private:
    friend class FakeBody;
    std::vector<std::byte> data_;
    std::mutex mutex_;
    std::vector<Open> opens_;
    int first_calls_ = 0;
    int bodies_ = 0;
    int refused_ = 0;
    std::optional<std::uint64_t> known_;
    bool set_known_called_ = false;
    std::atomic<int> alive_{0};
    std::atomic<int> max_alive_{0};
};

// Serves the half-open range from pos_ to end_ out of the source's data. Its lifetime is what
// counts as a connection: the constructor raises alive_ and the destructor lowers it, so a body
// kept after its last chunk still takes up a place under max_bodies.
class FakeBody : public Body {
  public:
    FakeBody(std::shared_ptr<FakeSource> src, std::uint64_t from, std::uint64_t end, BodyPlan plan)
        : src_(std::move(src)), pos_(from), end_(end), plan_(std::move(plan)) {
        auto now = ++src_->alive_;
        auto seen = src_->max_alive_.load();
        // Raises the maximum without a lock. When another body changed it in between, the failed
        // exchange reloads seen, and the loop ends once seen is at least now, so a smaller count
        // never overwrites a larger one.
        while (now > seen && !src_->max_alive_.compare_exchange_weak(seen, now)) {
        }
    }
    ~FakeBody() override { --src_->alive_; }

    Task<std::expected<std::optional<Chunk>, FetchError>> chunk() override {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        if (src_->chunk_delay.count() > 0) {
            timer.expires_after(src_->chunk_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The hour stands for a connection that has gone silent. With use_awaitable a cancelled
        // wait throws, so a cancelled stall leaves chunk() here.
        if (plan_.stall_after && sent_ >= *plan_.stall_after) {
            timer.expires_after(1h);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // The planned faults come before the check for the end of the range, so an error_after
        // equal to the body's length gives the error and not a normal end.
        if (plan_.error_after && sent_ >= *plan_.error_after) co_return std::unexpected(*plan_.error);
        // An early close looks just like a finished range, an empty chunk without an error, so the
        // receiver can only notice it by counting bytes.
        if (plan_.close_after && sent_ >= *plan_.close_after) co_return std::nullopt;
        if (pos_ >= end_) co_return std::nullopt;
        auto n = std::min<std::uint64_t>(src_->chunk_size, end_ - pos_);
        // Cuts the chunk so that a limit is met exactly. With 65536-byte chunks and close_after
        // 100000, the chunks are 65536 and 34464 bytes, and the next call closes. As no chunk
        // passes a limit, the subtraction cannot wrap.
        for (auto limit : {plan_.close_after, plan_.error_after, plan_.stall_after}) {
            if (limit) n = std::min(n, *limit - sent_);
        }
        Chunk c = chunk_of(src_->data_.data() + pos_, n);
        pos_ += n;
        sent_ += n;
        co_return std::optional<Chunk>(std::move(c));
    }

  private:
    std::shared_ptr<FakeSource> src_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::uint64_t sent_ = 0;
    BodyPlan plan_;
};

inline Task<std::expected<FirstResult, FetchError>> FakeSource::first() {
    int call;
    {
        std::lock_guard lock(mutex_);
        // The number is taken under the lock but the fault hook runs after its release, so
        // first_fault may use the locking getters. A failed call counts here but uses up no body
        // number.
        call = first_calls_++;
    }
    if (first_fault) {
        if (auto e = first_fault(call)) co_return std::unexpected(std::move(*e));
    }
    FirstResponse fr;
    // With size_known off the total is left empty, yet the body still delivers all the data.
    if (size_known) fr.total_size = data_.size();
    fr.resumable = resumable;
    fr.etag = etag;
    fr.final_url = "http://fake/file";
    BodyPlan plan;
    {
        std::lock_guard lock(mutex_);
        // Runs with mutex_ held, so body_plan must not call opens() or another locking getter,
        // which would deadlock.
        if (body_plan) plan = body_plan(bodies_);
        ++bodies_;
    }
    std::unique_ptr<Body> body =
        std::make_unique<FakeBody>(shared_from_this(), 0, data_.size(), std::move(plan));
    co_return FirstResult{std::move(fr), std::move(body)};
}

inline Task<std::expected<std::unique_ptr<Body>, FetchError>> FakeSource::open(
    std::uint64_t from, std::optional<std::uint64_t> to) {
    int call;
    BodyPlan plan;
    {
        std::lock_guard lock(mutex_);
        call = static_cast<int>(opens_.size());
        // Recorded before any fault, range check or refusal, so opens() lists the attempts that
        // failed as well.
        opens_.push_back({Clock::now(), from, to});
    }
    if (open_fault) {
        if (auto e = open_fault(call, from)) co_return std::unexpected(std::move(*e));
    }
    if (from >= data_.size()) co_return std::unexpected(FetchError::range_complete());
    // Turns the inclusive end into an exclusive one and keeps it inside the data: to = 99 gives
    // end 100, and an end past the data is cut to its size.
    std::uint64_t end = to ? std::min<std::uint64_t>(*to + 1, data_.size()) : data_.size();
    std::unique_ptr<Body> body;
    {
        // Counting and opening under one lock, so that a cap on connections holds under a race.
        std::lock_guard lock(mutex_);
        if (max_bodies && static_cast<std::size_t>(alive_.load()) >= *max_bodies) {
            ++refused_;
        } else {
            // Continues the numbering begun in first(): after one first response, the first body
            // opened here is number 1. A refused connection takes no number.
            if (body_plan) plan = body_plan(bodies_);
            ++bodies_;
            body = std::make_unique<FakeBody>(shared_from_this(), from, end, std::move(plan));
        }
    }
    if (!body)
        co_return std::unexpected(
            FetchError::transient(jorv::core::Failure::words("HTTP 503 Service Unavailable")));
    co_return body;
}

class TestHost : public EngineHost {
  public:
    explicit TestHost(std::filesystem::path part) : part_(std::move(part)) {}

    std::optional<std::string> name_error;

    std::expected<std::filesystem::path, Failure> on_first_response(std::uint64_t, const FirstResponse&,
                                                                    const SegTable&) override {
        // Counts each call, including those that name_error then turns into a failure.
        ++named;
        if (name_error) return std::unexpected(Failure::words(*name_error));
        return part_;
    }
    void checkpoint(std::uint64_t, std::optional<std::uint64_t> total, const SegTable& table) override {
        std::lock_guard lock(mutex_);
        // The time, table and total are stored under one lock. Times pile up, one per checkpoint,
        // while the table and total are replaced by the newest.
        checkpoint_times_.push_back(Clock::now());
        last_ = table;
        last_total_ = total;
    }
    Limiter& limiter() override { return limiter_; }
    void count_bytes(std::uint64_t n) override { counted += n; }

    std::vector<Instant> checkpoint_times() {
        std::lock_guard lock(mutex_);
        return checkpoint_times_;
    }
    std::optional<SegTable> last_table() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::optional<std::uint64_t> last_total() {
        std::lock_guard lock(mutex_);
        return last_total_;
    }

    std::atomic<std::uint64_t> counted{0};
    std::atomic<int> named{0};

  private:
    std::filesystem::path part_;
    Limiter limiter_;
    std::mutex mutex_;
    std::vector<Instant> checkpoint_times_;
    std::optional<SegTable> last_;
    std::optional<std::uint64_t> last_total_;
};

// Starts one run on the runtime; the future yields its outcome.
inline std::future<RunOutcome> start_run(const std::shared_ptr<rt::Runtime>& runtime,
                                         std::shared_ptr<Source> source, std::shared_ptr<EngineHost> host,
                                         std::shared_ptr<Live> live, RunOptions options, bool single = false,
                                         std::optional<ResumeState> resume = std::nullopt) {
    // The run takes over the pointers passed in, so a test that wants to inspect the source, host
    // or live state afterwards has to keep its own copies.
    return rt::launch(*runtime, engine::run_segmented(std::move(source), std::move(host), std::move(live), 7,
                                                      options, single, std::move(resume)));
}

// Gives each kind of outcome a distinct prefix, so a test can compare one string and see the
// reason when it fails. The last branch takes whatever alternative is left, so a new one needs its
// own branch above it.
inline std::string outcome_text(const RunOutcome& o) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, RunOutcome::Completed>)
                return "completed " + std::to_string(k.total);
            else if constexpr (std::is_same_v<K, RunOutcome::Paused>)
                return "paused";
            else if constexpr (std::is_same_v<K, RunOutcome::Failed>)
                return "failed: " + k.text.text;
            else if constexpr (std::is_same_v<K, RunOutcome::Changed>)
                return "changed: " + k.text.text;
            else
                return "ranges refused: " + k.text.text;
        },
        o.kind);
}

// Watches the number of running connections a run publishes, keeping each change.
class RunningWatch {
  public:
    explicit RunningWatch(std::shared_ptr<Live> live)
        : live_(std::move(live)), thread_([this] {
              // Samples every 5 ms and stores a value only if it differs from the last one stored.
              // A change that comes and goes between two samples is not seen.
              while (!stop_) {
                  auto n = live_->progress().running;
                  {
                      std::lock_guard lock(mutex_);
                      if (seen_.empty() || seen_.back() != n) seen_.push_back(n);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~RunningWatch() { stop(); }
    // Can be called again, as the destructor does, because joinable() is false after the first
    // join. Once it returns, no more values are added.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The values seen up to and including the first `until`, leading zeros left out.
    std::vector<std::uint32_t> until(std::uint32_t until) {
        // If 0, 2, 4, 3, 0 was seen, until(3) gives 2, 4, 3 and until(0) gives 2, 4, 3, 0. A value
        // that never appeared gives the whole list.
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> out;
        for (auto n : seen_) {
            if (n == 0 && out.empty()) continue;
            out.push_back(n);
            if (n == until) break;
        }
        return out;
    }

  private:
    std::shared_ptr<Live> live_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::uint32_t> seen_;
    // Declared last because members are built in this order: the thread starts at once and uses
    // live_, stop_, mutex_ and seen_, which must exist by then.
    std::thread thread_;
};

// Matches any part of a log line, with case counting, so a test can look for the telling words
// alone.
inline bool has_line(const Live& live, std::string_view text) {
    for (const auto& l : live.log_lines()) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace jorv::core::testing
