#pragma once
// What the engine tells the shell: one event type on one unbounded channel. Sending never blocks and
// never fails; once the receiver is gone events are dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/manager/remote_status.hpp"
#include "core/model.hpp"
#include "core/settings.hpp"
#include "core/texts.hpp"

namespace jorv::core {

// The list view of one download.
struct DownloadInfo {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> final_url;
    std::string file_name;
    std::string save_dir;
    std::string save_path;
    std::optional<std::uint64_t> size;
    std::uint64_t downloaded = 0;
    DownloadStatus status = DownloadStatus::Stopped;
    std::optional<std::string> error;
    std::optional<Text> error_text;  // `error` by its key, when the engine gave one
    std::uint64_t speed = 0;
    std::optional<std::uint64_t> eta;
    std::optional<bool> resumable;
    std::uint32_t connections = 0;
    std::uint32_t max_connections = 0;
    std::string category;
    std::optional<std::string> queue_id;
    std::string description;
    std::optional<std::string> referer;
    Kind kind = Kind::Http;
    std::optional<std::string> mime;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_try_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::uint64_t> speed_limit;
    std::optional<std::string> stage;

    bool operator==(const DownloadInfo&) const = default;
};

struct CoreEvent {
    struct DownloadsChanged {
        std::vector<DownloadInfo> items;
        std::vector<std::uint64_t> removed;
    };
    struct QueuesChanged {
        std::vector<Queue> queues;
    };
    struct SettingsChanged {
        std::shared_ptr<const Settings> settings;
    };
    struct DownloadStarted {
        std::uint64_t id = 0;
        bool show_progress = false;
        std::uint64_t batch = 0;  // the action that started it with others (Inner::batch_of); 0 alone
    };
    struct DownloadCompleted {
        std::uint64_t id = 0;
        bool show_window = false;
    };
    struct DownloadFailed {
        Failure error;
        std::uint64_t id = 0;
    };
    struct ShowFileInfo {
        std::uint64_t id = 0;
    };
    struct ShowLinks {
        std::uint64_t id = 0;
    };
    struct QueueStarted {
        std::string queue_id;
        std::string name;
    };
    struct QueueFinished {
        std::string queue_id;
        std::string name;
    };
    struct WhenDoneCountdown {
        std::string queue_name;
        std::uint32_t seconds_left = 0;
        std::optional<WhenDoneAction> action;
    };
    struct Quit {};
    struct IntegrationChanged {};
    struct ShowMain {};
    struct OpenUrl {
        std::string url;
    };
    struct Toast {
        std::string level;  // "info", "warn" or "error"
        std::string message;
    };
    struct GrabberChanged {
        std::uint64_t id = 0;
        // The run's files this notice adds: [from, to). Those before were in earlier notices, those after
        // come with the next.
        std::uint64_t from = 0;
        std::uint64_t to = 0;
    };
    struct ActiveChanged {
        bool active = false;
    };
    struct ServiceLockChanged {
        ServiceLock view;
    };
    struct ToolProgress {
        std::string tool;
        std::uint64_t downloaded = 0;
        std::optional<std::uint64_t> total;
    };
    struct PlayReady {
        std::uint64_t id = 0;
    };
    // The store began to fail to save changes, or saved all it had kept. With `lost`: the database file
    // was gone from the data folder, and the whole list was written into a new one there (or, failing,
    // could not be yet).
    struct SavingChanged {
        bool failing = false;
        bool disk_full = false;
        std::string error;
        bool lost = false;
    };

    using Variant =
        std::variant<DownloadsChanged, QueuesChanged, SettingsChanged, DownloadStarted, DownloadCompleted,
                     DownloadFailed, ShowFileInfo, ShowLinks, QueueStarted, QueueFinished, WhenDoneCountdown,
                     Quit, IntegrationChanged, ShowMain, OpenUrl, Toast, GrabberChanged, ActiveChanged,
                     ServiceLockChanged, ToolProgress, PlayReady, SavingChanged>;
    // Copied, moved and destroyed out of line: the variant's tables for that are compiled once here, not in
    // each of the many units that pass events around.
    struct Kind : Variant {
        using Variant::Variant;
        Kind(const Kind&);
        Kind(Kind&&) noexcept;
        Kind& operator=(const Kind&);
        Kind& operator=(Kind&&) noexcept;
        ~Kind();
    };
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

namespace detail {
struct EventQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<CoreEvent> events;
    bool receiver_gone = false;
    bool sender_gone = false;
    bool woken = false;
};
}  // namespace detail

// The engine's end. Copies share the channel; it counts as closed for the receiver once the last
// copy is gone.
class EventSender {
  public:
    EventSender() = default;
    // Never blocks on the receiver and never fails; dropped once the receiver is gone.
    void send(CoreEvent event) const noexcept;

  private:
    friend std::pair<EventSender, class EventReceiver> event_channel();
    struct Token;
    std::shared_ptr<detail::EventQueue> queue_;
    std::shared_ptr<Token> token_;
};

// The shell's end, used by one thread at a time.
class EventReceiver {
  public:
    EventReceiver() = default;
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&& o) noexcept;
    ~EventReceiver();

    // The next event; none once every sender is gone and nothing is left.
    std::optional<CoreEvent> recv();
    // The next event if one arrives within `wait`; none at once after a wake().
    std::optional<CoreEvent> recv_for(std::chrono::milliseconds wait);
    // Ends a recv_for in progress on another thread, or the next one, without an event.
    void wake();
    std::optional<CoreEvent> try_recv();
    bool valid() const { return queue_ != nullptr; }

  private:
    friend std::pair<EventSender, EventReceiver> event_channel();
    void release();
    std::shared_ptr<detail::EventQueue> queue_;
};

std::pair<EventSender, EventReceiver> event_channel();

}  // namespace jorv::core
