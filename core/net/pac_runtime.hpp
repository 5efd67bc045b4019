#pragma once
// Inside the proxy auto-config runtime: the job queue between the lookups and the script workers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/net/pac.hpp"

namespace jorv::core::pac::detail {

extern const char* const prelude;

using Clock = std::chrono::steady_clock;
// Why a lookup got no result. The lookup decides on the kind; the text is for the log.
struct Failure {
    enum class Kind {
        Script,    // the script threw or returned something unusable
        TimedOut,  // "script timed out": the budget ran out inside the script
        Queued,    // "queued too long": no worker took the job (or answered) in time
        Gone,      // "PAC workers are gone"
    };
    Kind kind = Kind::Script;
    std::string text;

    static Failure script(std::string text) { return {Kind::Script, std::move(text)}; }
    static Failure timed_out() { return {Kind::TimedOut, "script timed out"}; }
    static Failure queued() { return {Kind::Queued, "queued too long"}; }
    static Failure gone() { return {Kind::Gone, "PAC workers are gone"}; }
};
using Answer = std::expected<std::string, Failure>;  // the script's result, or why there is none

// Room for one answer. A sender that goes away without answering closes it.
class Reply {
  public:
    void send(Answer a);
    void close();
    // The answer; none when the wait ran out or the sender went away without one.
    std::optional<Answer> wait_until(Clock::time_point until);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
    bool closed_ = false;
};

// The worker's end of a reply: answering twice is impossible, and dropping it unanswered closes it.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<Reply> r) : reply_(std::move(r)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ~ReplySender() {
        if (reply_) reply_->close();
    }
    void send(Answer a) {
        if (auto r = std::move(reply_)) r->send(std::move(a));
    }

  private:
    std::shared_ptr<Reply> reply_;
};

struct Job {
    ReplySender reply;
    std::string url;
    std::string host;
    Clock::time_point queued_deadline;
    std::chrono::milliseconds budget;
};

// Jobs from any number of lookups to the workers. Each worker counts as one receiver; when the last
// one leaves, the jobs still queued are dropped (their callers learn it at once).
class JobQueue {
  public:
    void add_receiver();
    void remove_receiver();
    // False when no receiver is left.
    bool push(Job job);
    // The next job; none once the queue is closed.
    std::optional<Job> pop();
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    int receivers_ = 0;
    bool closed_ = false;
};

// Load outcomes from the workers to the creator: none for success, else the error text.
class LoadChannel {
  public:
    void add_sender();
    void send(std::optional<std::string> outcome);  // also releases the sender
    void release_sender();
    // An outcome; none when the wait ran out or every sender is gone.
    std::optional<std::optional<std::string>> wait_for(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<std::string>> outcomes_;
    int senders_ = 0;
};

struct CacheEntry {
    Clock::time_point expires;
    std::vector<PacProxy> list;
};

}  // namespace jorv::core::pac::detail

namespace jorv::core::pac {

struct Pac::Inner {
    ~Inner() { jobs->close(); }
    std::shared_ptr<detail::JobQueue> jobs;
    Timing timing;
    std::mutex cache_mutex;
    std::unordered_map<std::string, detail::CacheEntry> cache;
};

}  // namespace jorv::core::pac
