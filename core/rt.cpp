#include "core/rt.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "common/log.hpp"
#include "common/signal_stack.hpp"

namespace jorv::core::rt {
namespace {

thread_local std::weak_ptr<Runtime> t_current;

// Set once, never cleared: the handle outlives every task, so it is leaked on purpose.
std::atomic<std::shared_ptr<Runtime>*> g_handle{nullptr};

}  // namespace

// Out of line: turning a strand into an any_io_executor instantiates much of asio's executor machinery,
// which every unit that includes this header would otherwise compile again.
asio::any_io_executor Runtime::task_executor() {
    return asio::make_strand(io_);
}

asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

struct Signal::State {
    // A waiter sleeps on a timer that never expires; a ring or a cancellation ends its wait.
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        bool woken = false;  // under the state's mutex
    };

    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}

    // Under the mutex.
    void ring() {
        if (waiters.empty()) {
            rung = true;
            return;
        }
        auto first = std::move(waiters.front());
        waiters.pop_front();
        first->woken = true;
        first->timer.cancel();
    }

    asio::any_io_executor ex;
    std::mutex mutex;
    bool rung = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

Signal::Signal(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

Signal::~Signal() = default;

void Signal::notify() {
    std::lock_guard lock(state_->mutex);
    state_->ring();
}

Task<bool> Signal::wait() {
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (std::exchange(state->rung, false)) co_return true;
    }
    auto me = std::make_shared<State::Waiter>(state->ex);
    // The wait starts under the lock, so that no ring falls between the look and the wait.
    auto start = [state, me](auto handler) {
        std::lock_guard lock(state->mutex);
        me->timer.async_wait(std::move(handler));
        if (std::exchange(state->rung, false)) {
            me->woken = true;
            me->timer.cancel();
        } else {
            state->waiters.push_back(me);
        }
    };
    co_await asio::async_initiate<decltype(common::use_tuple), void(std::error_code)>(std::move(start),
                                                                                      common::use_tuple);
    bool woken = false;
    {
        std::lock_guard lock(state->mutex);
        woken = me->woken;
        if (!woken) std::erase(state->waiters, me);
    }
    // g++ 12 miscompiles a co_await inside a condition: the cancellation state is read on its own.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (woken && cancel.cancelled() != asio::cancellation_type::none) {
        // Given up just as the ring came: it stays for whoever waits next.
        std::lock_guard lock(state->mutex);
        state->ring();
        woken = false;
    }
    co_return woken;
}

// The engine's tasks wait on the network nearly all the time; the bytes themselves move on the reactor's and
// the drainer's threads and blocking calls go to the pool. A worker per core only meant that every small
// receive of many slow connections woke several workers in turn, each finding little or nothing to do; two
// keep a long task from holding up the rest.
constexpr std::size_t kDefaultWorkers = 2;

std::shared_ptr<Runtime> Runtime::create(std::size_t worker_threads, std::size_t blocking_threads) {
    if (worker_threads == 0) worker_threads = kDefaultWorkers;
    std::shared_ptr<Runtime> rt(new Runtime(worker_threads, std::max<std::size_t>(1, blocking_threads)));
    rt->start();
    return rt;
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(worker_threads)), blocking_(blocking_threads) {
    workers_.resize(worker_threads);
}

void Runtime::start() {
    guard_.emplace(io_.get_executor());
    std::weak_ptr<Runtime> self = shared_from_this();
    for (auto& t : workers_) {
        t = std::thread([this, self] {
            common::use_signal_stack();
            t_current = self;
            io_.run();
        });
    }
}

void Runtime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        guard_.reset();
        io_.stop();
        for (auto& t : workers_) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
            else if (t.joinable())
                t.detach();
        }
        blocking_.stop();
        blocking_.join();
    });
}

Runtime::~Runtime() {
    shutdown();
}

bool Runtime::owns_current_thread() const {
    auto c = t_current.lock();
    return c.get() == this;
}

std::shared_ptr<Runtime> current() {
    return t_current.lock();
}

void init() {
    auto rt = current();
    if (!rt) return;
    auto* cell = new std::shared_ptr<Runtime>(std::move(rt));
    std::shared_ptr<Runtime>* expected = nullptr;
    if (!g_handle.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) delete cell;
}

std::shared_ptr<Runtime> handle() {
    auto* cell = g_handle.load(std::memory_order_acquire);
    return cell ? *cell : nullptr;
}

EnterGuard::EnterGuard(std::shared_ptr<Runtime> rt) : previous_(t_current) {
    t_current = rt;
}
EnterGuard::~EnterGuard() {
    t_current = previous_;
}

namespace detail {

std::shared_ptr<Runtime> runtime_for_spawn() {
    if (auto rt = current()) return rt;
    if (auto rt = handle()) return rt;
    std::fputs(
        "fatal: rt::spawn called outside the async runtime before rt::init stored its handle "
        "(rt::init was not called inside the async runtime)\n",
        stderr);
    std::abort();
}

void log_task_failure(std::exception_ptr e) {
    common::log::get("rt").error("a task ended with an exception: {}", describe(e));
}

}  // namespace detail

std::string describe(std::exception_ptr e) {
    if (!e) return "unknown failure";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// ---- cancellation tree ----

struct CancelToken::State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::vector<std::weak_ptr<State>> children;
};

namespace {

void cancel_state(const std::shared_ptr<CancelToken::State>& s) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::vector<std::weak_ptr<CancelToken::State>> children;
    {
        std::lock_guard lock(s->mutex);
        if (s->cancelled.exchange(true)) return;
        callbacks.swap(s->callbacks);
        children.swap(s->children);
    }
    // Outside the lock: a callback may register on, or cancel, other tokens.
    for (auto& [id, cb] : callbacks) cb();
    for (auto& w : children) {
        if (auto c = w.lock()) cancel_state(c);
    }
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
    auto c = std::make_shared<State>();
    bool parent_cancelled;
    {
        std::lock_guard lock(state_->mutex);
        parent_cancelled = state_->cancelled.load();
        if (!parent_cancelled) {
            // Forget children that are gone so a long-lived parent does not grow without bound.
            std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
            state_->children.push_back(c);
        }
    }
    if (parent_cancelled) c->cancelled = true;
    return CancelToken(std::move(c));
}

void CancelToken::cancel() const {
    cancel_state(state_);
}

bool CancelToken::cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            auto id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(callback));
            return Registration(state_, id);
        }
    }
    callback();
    return {};
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

void CancelToken::Registration::reset() {
    if (id_ == 0) return;
    if (auto s = state_.lock()) {
        std::lock_guard lock(s->mutex);
        std::erase_if(s->callbacks, [this](const auto& p) { return p.first == id_; });
    }
    id_ = 0;
    state_.reset();
}

Task<void> CancelToken::wait() const {
    if (cancelled()) co_return;
    auto ex = co_await asio::this_coro::executor;
    // The signal is thread-safe, so the cancelling thread may ring it directly.
    auto signal = std::make_shared<Signal>(ex);
    auto reg = on_cancel([signal] { signal->notify(); });
    co_await signal->wait();
}

}  // namespace jorv::core::rt
