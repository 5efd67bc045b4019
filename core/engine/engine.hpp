#pragma once
// The segmented download engine: one file over one or more connections into its part file.
// It knows nothing about HTTP, FTP, file naming or the database: it reaches the network through
// Source/Body and the download manager through EngineHost.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_record.hpp"
#include "core/engine/limiter.hpp"
#include "core/engine/part_file.hpp"
#include "core/engine/play.hpp"
#include "core/engine/segments.hpp"
#include "core/model.hpp"
#include "core/net/source.hpp"
#include "core/retry.hpp"
#include "core/rt.hpp"
#include "core/texts.hpp"

namespace jorv::core {

// One segment as the download's detail view shows it.
struct SegmentInfo {
    std::uint32_t index = 0;  // place in the table, from 0
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // inclusive
    std::uint64_t downloaded = 0;
    bool active = false;
    std::uint64_t speed = 0;  // bytes per second
    std::string state;
    std::optional<Text> state_text;  // `state` by its key, when the engine gave one

    bool operator==(const SegmentInfo&) const = default;
};

// How one connection worker ended.
struct WorkerExit {
    struct Done {};       // no work left for this connection
    struct Cancelled {};  // its token, the run's or the download's fired
    struct Changed {      // the file changed on the server
        Failure text;
    };
    struct NoRanges {  // the server refused a ranged request
        // The break of the body the request was to take up: what really ended the connection's work.
        std::optional<Failure> cause;
    };
    struct Failed {  // gave up: fatal error or write error (fatal), or the retry limit
        Failure text;
        bool fatal;
    };
    struct Surplus {  // a retryable error while others keep the download going: stepped aside
        Failure text;
    };
    using Kind = std::variant<Done, Cancelled, Changed, NoRanges, Failed, Surplus>;
    Kind kind;
};

// The result of one run of engine::run_segmented.
struct RunOutcome {
    struct Completed {
        std::filesystem::path part_path;
        std::uint64_t total;
    };
    struct Paused {};
    struct Failed {
        Failure text;
        bool part_removed = false;  // nothing of the run is kept to go on from
    };
    struct Changed {
        Failure text;
    };
    struct RangesRefused {
        Failure text;
        std::optional<Failure> cause;  // a body that broke off and could not be taken up
    };
    using Kind = std::variant<Completed, Paused, Failed, Changed, RangesRefused>;
    Kind kind;

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&kind);
    }
};

inline constexpr std::string_view kRangesRefusedText = "the server does not accept ranged requests";

struct RunOptions {
    std::chrono::seconds retry_delay{5};
    // Bounds the wait for an answer to a request and, separately, for each further piece of a body.
    std::chrono::seconds request_timeout{30};
    std::uint32_t max_retries = 5;
    // Where the bytes go; none means the part file on disk (engine::open_part_file).
    engine::PartOpener open_part = {};
    // For tests only: multiplies the engine's own timing rules (progress tick, checkpoint spacing, growth
    // and steering waits, the windows that judge whether data flows), so that they can be checked
    // quickly. The request timeout, the retry delay and a server's Retry-After are not scaled.
    double time_scale = 1.0;
};

// A checkpoint that is due: what EngineHost::checkpoint saves.
struct DueCheckpoint {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> total;
    const SegTable* table = nullptr;
};

namespace engine {
class Ctl;
}

// Gathers the checkpoints of downloads whose hosts share it. Those that fall due together (every
// download ticks on one beat) are flushed one after another by one job of the blocking pool and saved
// by one call of EngineHost::checkpoints, not each by a job of its own that waits on the others' locks.
class CheckpointLane : public std::enable_shared_from_this<CheckpointLane> {
  public:
    static std::shared_ptr<CheckpointLane> create() { return std::make_shared<CheckpointLane>(); }
    // What flush_checkpoint would do and give, done in the lane.
    Task<std::expected<void, Failure>> save(std::shared_ptr<engine::Ctl> ctl,
                                            std::optional<std::uint64_t> total);

  private:
    struct Due;
    void drain();

    std::mutex mutex_;
    std::vector<std::shared_ptr<Due>> due_;
    bool draining_ = false;
};

// The download manager's side of a running download. Shared by the driver and the workers; the
// implementation keeps its own state behind its own locks. The engine never calls it with one of its
// own locks held, so the host's locks never nest inside the engine's.
class EngineHost {
  public:
    virtual ~EngineHost() = default;
    // Names the file from the first response; the part-file path or the failure that ends the run.
    // `fresh` is the run's new table: it must be stored in one step with the response's validators, so
    // that rows of an earlier version of the file are never read back under the new ones.
    virtual std::expected<std::filesystem::path, Failure> on_first_response(std::uint64_t id,
                                                                            const FirstResponse& first,
                                                                            const SegTable& fresh) = 0;
    // Saves the download's progress (and its total size when given). Must not wait for an engine task.
    virtual void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) = 0;
    // Several downloads' checkpoints, each as `checkpoint` saves it. Hosts that share a lane save each
    // other's through this.
    virtual void checkpoints(std::span<const DueCheckpoint> due) {
        for (const auto& d : due) checkpoint(d.id, d.total, *d.table);
    }
    // The lane this host's checkpoints are gathered in; none saves each on its own.
    virtual std::shared_ptr<CheckpointLane> checkpoint_lane() { return nullptr; }
    // The engine-wide limiter every connection waits on.
    virtual Limiter& limiter() = 0;
    // Bytes received, for the data quota; called for every piece before it is written.
    virtual void count_bytes(std::uint64_t n) = 0;
};

// What a run was shown of its progress.
struct Progress {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> eta;  // seconds
    std::vector<SegmentInfo> segments;
    std::optional<std::string> stage;   // the manager's step after the transfer
    std::optional<std::string> status;  // e.g. while the first request waits to be retried
    std::optional<Text> status_text;    // `status` by its key
    std::uint64_t downloaded = 0;
    std::uint64_t speed = 0;
    std::uint32_t running = 0;
    DownloadStatus phase = DownloadStatus::Connecting;
};

// The public run state of one running download, shared by the manager and the engine.
class Live {
  public:
    static constexpr std::size_t kMaxLogLines = 300;

    // speed_limit in bytes per second, 0 = none; connections 0 counts as 1.
    Live(std::uint32_t connections, std::uint64_t speed_limit, std::vector<LogLine> log_lines);
    static std::shared_ptr<Live> create(std::uint32_t connections, std::uint64_t speed_limit,
                                        std::vector<LogLine> log_lines = {}) {
        return std::make_shared<Live>(connections, speed_limit, std::move(log_lines));
    }
    // Lines of plain text, as an earlier program kept them.
    static std::shared_ptr<Live> create(std::uint32_t connections, std::uint64_t speed_limit,
                                        const std::vector<std::string>& plain_lines) {
        std::vector<LogLine> lines;
        for (const auto& l : plain_lines) lines.push_back({l, std::nullopt});
        return create(connections, speed_limit, std::move(lines));
    }

    rt::CancelToken cancel;
    std::shared_ptr<Playback> playback = std::make_shared<Playback>();
    std::shared_ptr<PlayHandle> play_handle = std::make_shared<PlayHandle>();
    Limiter limiter;  // the download's own limit
    std::atomic<std::uint32_t> connections;
    // The most connections that ran at once, over every run of this download so far.
    std::atomic<std::uint32_t> most_running{0};

    // Appends a time-stamped line, dropping the oldest beyond 300.
    void log(std::string_view text);
    void log(Text text);
    // A line whose English words are kept as they are (an earlier program stored them), said by `said`.
    void log(std::string_view line, Text said);
    // A line of a key whose {error} is `failure`: its English words as before, its kind's sentence shown.
    void log(texts::Key key, const Failure& failure, TextArgs args = {});
    std::vector<std::string> log_lines() const;
    std::vector<LogLine> log_entries() const;
    // Sets the run's status line, by key; none clears it.
    void set_status(std::optional<Text> text);

    Progress progress() const;
    // Reads the progress in place, without a copy of its segment list.
    template <class F>
    decltype(auto) read_progress(F&& f) const {
        std::lock_guard lock(progress_mutex_);
        return f(std::as_const(progress_));
    }
    template <class F>
    void update_progress(F&& f) {
        std::lock_guard lock(progress_mutex_);
        f(progress_);
    }

  private:
    void push(std::string_view text, std::optional<Text> said);

    mutable std::mutex progress_mutex_;
    Progress progress_;
    mutable std::mutex log_mutex_;
    std::deque<LogLine> log_;
};

// Where a run picks up stored progress.
struct ResumeState {
    std::filesystem::path part_path;
    SegTable table;
    std::optional<std::uint64_t> total;
};

namespace engine {

// One attempt at fetching one file. `single` keeps it to one connection (never with `resume`).
Task<RunOutcome> run_segmented(std::shared_ptr<Source> source, std::shared_ptr<EngineHost> host,
                               std::shared_ptr<Live> live, std::uint64_t id, RunOptions options, bool single,
                               std::optional<ResumeState> resume);

// The connections' back-off: the retry wait after n failures is delay × min(n, 6), at most 60 s.
retry::Backoff retry_backoff(std::chrono::seconds delay);
// The retry wait after `attempt` failures.
std::chrono::seconds backoff(std::chrono::seconds delay, std::uint32_t attempt);

// The first request's and the connections' rule for the retry loop: `retries` retries after the back-off
// above, a server's Retry-After in its place.
retry::Rule retry_rule(std::uint32_t retries, std::chrono::seconds delay);

// The error text when `free` bytes cannot hold `needed` more (a 16 MiB reserve is kept).
std::optional<Failure> free_space_error(std::uint64_t needed, std::optional<std::uint64_t> free);

}  // namespace engine
}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::SegmentInfo> {
    static constexpr std::string_view name = "SegmentInfo";
    static constexpr auto fields = Fields{
        field("index", &jorv::core::SegmentInfo::index),
        field("start", &jorv::core::SegmentInfo::start),
        field("end", &jorv::core::SegmentInfo::end),
        field("downloaded", &jorv::core::SegmentInfo::downloaded),
        field("active", &jorv::core::SegmentInfo::active),
        field("speed", &jorv::core::SegmentInfo::speed),
        field("state", &jorv::core::SegmentInfo::state),
        omitted_when_empty("stateText", &jorv::core::SegmentInfo::state_text),
    };
};
