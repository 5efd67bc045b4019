#pragma once
// The private control block of one run, shared by the driver and its connection workers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "core/engine/engine.hpp"

namespace jorv::core::engine {

class Ctl {
  public:
    Ctl(std::shared_ptr<Live> live, std::shared_ptr<EngineHost> host, std::shared_ptr<Source> source,
        std::shared_ptr<SharedSegTable> segs, std::uint64_t id, const RunOptions& options,
        std::shared_ptr<PartWriter> part, bool multi);

    const std::chrono::seconds retry_delay;
    const std::chrono::seconds request_timeout;
    const std::uint32_t max_retries;
    // Another connection counts as flowing when it got data this recently.
    const Clock::duration flowing_within;
    const std::shared_ptr<Live> live;
    const std::shared_ptr<EngineHost> host;
    const std::shared_ptr<Source> source;
    const std::shared_ptr<SharedSegTable> segs;
    const rt::CancelToken cancel;  // the run's token, a child of the download's
    const std::uint64_t id;
    std::atomic<std::uint64_t> min_split{1'048'576};
    std::atomic<bool> multi;

    void set_status(std::uint32_t seg, Text text);
    std::map<std::uint32_t, Text> statuses() const;
    // Copies the statuses into `into` when they changed since `seen`, the count of changes it last saw.
    void statuses_since(std::uint64_t& seen, std::map<std::uint32_t, Text>& into) const;

    // The connection's token, created below the run's on first use (by the connection or by a cancel
    // aimed at it before it started).
    rt::CancelToken cancel_of(std::uint32_t conn);
    void forget_connection(std::uint32_t conn);
    void cancel_connection(std::uint32_t conn);

    void note_data(std::uint32_t conn, Instant at = Clock::now());
    // Whether another connection received data less than `flowing_within` ago.
    bool others_flowing(std::uint32_t conn, Instant now = Clock::now()) const;
    // A copy of the data instants, for the growth rule.
    std::map<std::uint32_t, Instant> last_data() const;

    // How long no request may be sent yet (server asked to wait).
    std::optional<Clock::duration> paused_for(Instant now = Clock::now()) const;
    // Moves the deadline later, never earlier.
    void pause_until(Instant deadline);

    // The one connection allowed to sit in a retry wait while others run.
    bool take_retrier(std::uint32_t conn);   // false when another holds it
    void clear_retrier(std::uint32_t conn);  // only when `conn` holds it

    // Writes a piece of a segment into the part file: true when the segment is now complete (or the
    // piece ran past its end), false when more is expected; the I/O error otherwise.
    std::expected<bool, Failure> write(std::uint32_t seg, std::span<const std::byte> data);
    struct Wrote {
        std::uint64_t bytes = 0;  // the front of the piece that was written
        bool ended = false;       // as write's true
        bool refused = false;     // the part cannot take bytes from a pipe; nothing written
    };
    std::expected<Wrote, Failure> write_counted(std::uint32_t seg, std::span<const std::byte> data);
    // The same for `available` bytes that wait in a pipe; what is written is read out of it.
    std::expected<Wrote, Failure> write_piped(std::uint32_t seg, int pipe_fd, std::size_t available);

    // How many more bytes the segment takes: 0 when it is complete or gone, no bound when open-ended.
    std::uint64_t room(std::uint32_t seg) const;

    // Releases the connection's segments and picks its next one.
    std::optional<std::uint32_t> next_work(std::uint32_t conn);
    // Work for a connection: near the player while one reads or the download is played, else the
    // ordinary choice. `allow_split` false takes only an idle range.
    std::optional<std::uint32_t> take_work(std::uint32_t conn, bool allow_split);
    void release(std::uint32_t conn);

    PartWriter& part() const { return *part_; }

  private:
    std::optional<std::uint32_t> pick(std::uint32_t conn, bool allow_split, bool release_first);
    const std::shared_ptr<PartWriter> part_;
    // Each of these guards only its own map or value and is a leaf: nothing is locked or called out
    // while one is held, and none is taken with the table's lock held.
    mutable std::mutex conn_mutex_;
    std::map<std::uint32_t, rt::CancelToken> conn_cancel_;
    mutable std::mutex data_mutex_;
    std::map<std::uint32_t, Instant> last_data_;
    mutable std::mutex status_mutex_;
    std::map<std::uint32_t, Text> status_;
    std::uint64_t status_changes_ = 0;
    mutable std::mutex pause_mutex_;
    std::optional<Instant> pause_until_;
    std::mutex retrier_mutex_;
    std::optional<std::uint32_t> retrier_;
};

// Races the engine's waits against a cancellation token and a time limit with one timer, armed once
// per wait. The token's callback cancels the timer on the owner's executor, which must be a strand.
class Racer {
  public:
    enum class Ended { Value, Timeout, Cancelled };
    template <class T>
    struct Result {
        Ended ended;
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    };

    Racer(asio::any_io_executor ex, rt::CancelToken token);
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;

    bool cancelled() const { return token_.cancelled(); }

    template <class T>
    Task<Result<T>> run(Task<T> op, std::optional<Clock::duration> limit) {
        if (token_.cancelled()) co_return Result<T>{Ended::Cancelled, std::nullopt};
        if (limit)
            timer_->expires_after(*limit);
        else
            timer_->expires_at(Instant::max());
        auto r = co_await common::race(std::move(op), timer_->async_wait(common::use_tuple));
        if (r.index() == 0) co_return Result<T>{Ended::Value, std::move(std::get<0>(r))};
        if (token_.cancelled()) co_return Result<T>{Ended::Cancelled, std::nullopt};
        co_return Result<T>{Ended::Timeout, std::nullopt};
    }

    // Waits for `d`; false when the token fired first.
    Task<bool> sleep(Clock::duration d);

  private:
    std::shared_ptr<asio::steady_timer> timer_;
    rt::CancelToken token_;
    rt::CancelToken::Registration reg_;
};

// A failed request as the retry loop sees it: a fatal error or a changed file is final, and a server's
// Retry-After is its wait.
retry::Setback setback_of(const FetchError& err);

// Flushes the part file and saves the checkpoint (a copy of the table) through the host. Blocking: runs
// on the blocking pool. The stored progress never claims bytes the disk does not hold.
std::expected<void, Failure> flush_checkpoint(Ctl& ctl, std::optional<std::uint64_t> total);

// `d` times the run's test time scale (exactly `d` at the default scale of 1).
Clock::duration scaled(Clock::duration d, double scale);

// One connection of a run.
Task<std::pair<std::uint32_t, WorkerExit>> worker(std::shared_ptr<Ctl> ctl, std::uint32_t n,
                                                  std::uint32_t seg, std::unique_ptr<Body> body);

}  // namespace jorv::core::engine
