#pragma once
// The status document as the engine keeps it between runs, the version rule, the service-lock view,
// and the remote status itself: the last document, the service lock it decides, and the poll that fetches
// new documents (core/manager/status_poll.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manager/task_host.hpp"
#include "core/store/store.hpp"

namespace jorv::core {

namespace http {
class Client;
}  // namespace http

struct StatusDoc {
    bool maintenance = false;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> min_version;
    std::optional<std::string> update_url;
    std::optional<std::uint32_t> check_minutes;

    bool operator==(const StatusDoc&) const = default;
};

// "remote_status": the last good document and when it was fetched.
struct PersistedStatus {
    StatusDoc doc;
    std::int64_t fetched_at = 0;  // ms since the epoch
};

enum class LockReason { Maintenance, Update };

// What windows are shown of the service lock.
struct ServiceLock {
    bool locked = false;
    std::optional<LockReason> reason;
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> update_url;
    std::optional<std::string> min_version;
    std::string app_version;
    bool enabled = false;
    std::optional<std::int64_t> checked_at;
    std::optional<std::string> last_error;
};

namespace remote_status {

// A maintenance notice older than this lapses.
inline constexpr std::int64_t kMaintenanceLapseMs = 259'200'000;

// Dotted numbers: leading "v"s dropped, cut at "+" or "-", each piece's leading digits (0 when none,
// except that the first piece must give a number).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// a is older than b; false when either is no version.
bool version_older(std::string_view a, std::string_view b);

// Reads the stored entry leniently; none when the text is no JSON object or a status word is unknown.
std::optional<PersistedStatus> read_persisted(std::string_view text);
// The stored entry of a document fetched at `fetched_at`.
std::string write_persisted(const StatusDoc& doc, std::int64_t fetched_at);

// A fetched status document; none when it is not valid.
std::optional<StatusDoc> parse(std::string_view text);
// The status address in its normal form, or why it cannot be polled.
std::expected<std::string, std::string> validate_url(std::string_view text, bool allow_loopback_http);
// localhost, 127.x.x.x or ::1.
bool is_loopback(std::string_view url);
// How long the poll waits after a round: by the document's checkMinutes, 300 s without a document.
std::chrono::milliseconds poll_wait(const std::optional<StatusDoc>& doc);

// Whether a document locks a program of `version`.
bool locks(const StatusDoc& doc, std::string_view version);

}  // namespace remote_status

// The last good status document, when it was fetched, and the service lock it decides.
class RemoteStatus {
  public:
    // What the remote status needs of the manager.
    class Mediator {
      public:
        virtual ~Mediator() = default;
        // The stored key-value entry, none when absent.
        virtual std::optional<std::string> stored(std::string_view key) = 0;
        // Milliseconds since the epoch.
        virtual std::int64_t wall_ms() = 0;
        // The lock engaged or ended: the browser extensions are told whether the service is paused.
        virtual void lock_changed(bool locked) = 0;
        // The restored document does not lock: the downloads an earlier lock paused may resume.
        virtual void resume_paused_downloads() = 0;
        virtual void store(std::string_view key, std::string_view value) = 0;
        // Stops every running download, queue and grabber run; ends a when-done countdown.
        virtual void pause_work() = 0;
        // The capture configuration of the current settings to every connected extension.
        virtual void push_config() = 0;
        virtual void emit(ServiceLock view) = 0;
        // Starts the task that resumes what the lock paused.
        virtual void spawn_status_resume() = 0;
    };

    // What the poll and the lock's memory of the work it stops need of the manager besides.
    // Its closing ends the poll and drops a fetch under way.
    class Runner : public TaskHost {
      public:
        // A client for the status server, through the settings' proxy, connecting within `limit`.
        virtual std::expected<http::Client, std::string> client(std::chrono::milliseconds limit) = 0;
        // The downloads that run without a queue, and the queues that run.
        virtual ResumeList running() = 0;
    };

    // Without a runner nothing is polled and a lock remembers nothing of what it stops.
    RemoteStatus(std::unique_ptr<Mediator> mediator, std::string version,
                 std::unique_ptr<Runner> runner = {});
    RemoteStatus(const RemoteStatus&) = delete;
    RemoteStatus& operator=(const RemoteStatus&) = delete;

    // Takes back the document of the last run (the entry "remote_status"): a program it still locks
    // starts locked; a maintenance notice older than 72 hours no longer locks.
    void restore();
    // Read without a lock by every part that refuses work while it holds.
    bool locked() const { return locked_.load(std::memory_order_acquire); }
    ServiceLock view() const;

    // A good document just fetched: stored, and the lock follows it.
    void apply(const StatusDoc& doc);
    // A fetch that failed; a maintenance notice unconfirmed for over 72 hours then lapses.
    void note_fetch_error(const std::string& text);
    void unlock();
    // True the first time only: the caller starts the poll task.
    bool start(std::string address);
    // Polls `address` from now on (once per run); a fixed interval replaces the document's.
    void start_polling(std::string address, std::optional<std::chrono::milliseconds> fixed_interval);
    // Fetches the document now (after a fetch under way) and answers the lock it leaves.
    AsyncOp<ServiceLock> check();
    // Remote status off: the stored document forgotten, a lock ended.
    void disable();
    std::optional<std::string> address() const;
    std::chrono::milliseconds next_wait() const;

    // One fetch at a time (status_poll.cpp).
    struct FetchLock;

  private:
    AsyncOp<void> poll(std::optional<std::chrono::milliseconds> fixed_interval);
    AsyncOp<void> fetch_and_apply(std::string address);
    FetchLock& fetch_lock(asio::any_io_executor ex);
    // The lock's stop: what runs is remembered under "remote_status_resume" and stopped.
    void pause();

    std::unique_ptr<Mediator> m_;
    const std::string version_;
    const std::unique_ptr<Runner> runner_;
    std::once_flag fetch_once_;
    std::shared_ptr<FetchLock> fetch_lock_;
    // Covers the document and its fetch time; nothing is called with it held.
    mutable std::mutex mutex_;
    std::optional<StatusDoc> doc_;
    std::optional<std::int64_t> checked_at_;
    std::optional<std::string> status_url_;
    std::optional<std::string> last_error_;
    std::atomic<bool> locked_{false};
    std::atomic<bool> started_{false};
};

}  // namespace jorv::core
