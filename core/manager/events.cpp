/*
 * Passes events from many senders to one receiver through a queue that both ends own jointly. Its
 * mutex guards the events and the three flags, and `ready` is signalled after the mutex is
 * released, so a woken thread need not wait for it. Each end marks its own departure: senders then
 * drop events, and the receiver drains what is left.
 */
#include "core/manager/events.hpp"

namespace jorv::core {

CoreEvent::Kind::Kind(const Kind&) = default;
CoreEvent::Kind::Kind(Kind&&) noexcept = default;
CoreEvent::Kind& CoreEvent::Kind::operator=(const Kind&) = default;
CoreEvent::Kind& CoreEvent::Kind::operator=(Kind&&) noexcept = default;
CoreEvent::Kind::~Kind() = default;

// Shared by all copies of a sender, so its destructor runs once, with the last of them.
struct EventSender::Token {
    std::shared_ptr<detail::EventQueue> queue;
    ~Token() {
        if (!queue) return;
        {
            std::lock_guard lock(queue->mutex);
            queue->sender_gone = true;
        }
        queue->ready.notify_all();
    }
};

void EventSender::send(CoreEvent event) const noexcept {
    if (!queue_) return;
    try {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) return;
        queue_->events.push_back(std::move(event));
    } catch (...) {
        return;  // out of memory: the event is dropped like one nobody receives
    }
    queue_->ready.notify_one();
}

EventReceiver& EventReceiver::operator=(EventReceiver&& o) noexcept {
    // Without this test, self-assignment would close the receiver's own channel.
    if (this != &o) {
        release();
        queue_ = std::move(o.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    release();
}

// The flag and the clearing share one lock, so no send can slip an event in afterwards.
void EventReceiver::release() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->events.clear();
}

// Needs a valid receiver. With two events queued and all senders gone, two calls return them and
// the third returns none. A wake() does not end this wait.
std::optional<CoreEvent> EventReceiver::recv() {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait(lock, [this] { return !queue_->events.empty() || queue_->sender_gone; });
    if (queue_->events.empty()) return std::nullopt;
    auto e = std::move(queue_->events.front());
    queue_->events.pop_front();
    return e;
}

std::optional<CoreEvent> EventReceiver::recv_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(queue_->mutex);
    queue_->ready.wait_for(
        lock, wait, [this] { return !queue_->events.empty() || queue_->sender_gone || queue_->woken; });
    // The wake is used up first and wins over a queued event, which stays for the next call.
    if (std::exchange(queue_->woken, false) || queue_->events.empty()) return std::nullopt;
    auto e = std::move(queue_->events.front());
    queue_->events.pop_front();
    return e;
}

void EventReceiver::wake() {
    {
        std::lock_guard lock(queue_->mutex);
        // Stays set until a recv_for takes it, so several wakes before that count as one.
        queue_->woken = true;
    }
    queue_->ready.notify_all();
}

std::optional<CoreEvent> EventReceiver::try_recv() {
    std::lock_guard lock(queue_->mutex);
    if (queue_->events.empty()) return std::nullopt;
    auto e = std::move(queue_->events.front());
    queue_->events.pop_front();
    return e;
}

std::pair<EventSender, EventReceiver> event_channel() {
    auto q = std::make_shared<detail::EventQueue>();
    EventSender s;
    s.queue_ = q;
    s.token_ = std::make_shared<EventSender::Token>();
    s.token_->queue = q;
    EventReceiver r;
    r.queue_ = q;
    return {std::move(s), std::move(r)};
}

}  // namespace jorv::core
