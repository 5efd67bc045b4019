#pragma once
// The bridge to the async runtime: one io_context run by a few worker threads for the engine's tasks,
// a separate pool for blocking work, and a tree of cancellation tokens.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/strand.hpp>

#include "common/async.hpp"

namespace jorv::core::rt {

using common::Task;

// The runtime: the scheduler the engine's tasks run on. Owned by whoever created it; the process-wide
// handle (see init) shares its ownership.
class Runtime : public std::enable_shared_from_this<Runtime> {
  public:
    // worker_threads 0 picks the engine's default, two whatever the number of cores (see rt.cpp).
    static std::shared_ptr<Runtime> create(std::size_t worker_threads = 0, std::size_t blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    // Where a new task runs: a strand of its own, so that the task and the branches it starts with
    // `||` and `&&` never run on two workers at once (asio's operators are not safe otherwise: the
    // loser's cancellation can race its own completion). Tasks still run in parallel with each other.
    asio::any_io_executor task_executor();
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Stops the workers after the tasks in flight give up their threads; idempotent.
    void shutdown();

    // True on one of this runtime's threads (workers and blocking pool).
    bool owns_current_thread() const;

  private:
    Runtime(std::size_t worker_threads, std::size_t blocking_threads);
    void start();

    asio::io_context io_;
    asio::thread_pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    std::once_flag shutdown_once_;
};

// The executor under a task's strand: a strand made on a strand would run in turn with every other task of
// the outer one, so new strands are made on this.
asio::any_io_executor unstranded(const asio::any_io_executor& ex);

// The runtime of the calling thread, or null on a thread that belongs to none.
std::shared_ptr<Runtime> current();

// Stores the calling thread's runtime as the process-wide handle, once. Outside a runtime, or when a
// handle is already stored, it does nothing.
void init();

// The stored process-wide handle (null before init).
std::shared_ptr<Runtime> handle();

// Marks the calling thread as belonging to a runtime for as long as the guard lives (used by threads
// that drive a runtime themselves, such as a test's main thread).
class EnterGuard {
  public:
    explicit EnterGuard(std::shared_ptr<Runtime> rt);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

  private:
    std::weak_ptr<Runtime> previous_;
};

// What an exception says: what() of a std::exception, else "unknown failure".
std::string describe(std::exception_ptr e);

// A wake-up that is kept until it is taken: notify() (any thread, any number of times) leaves at most
// one pending; wait() takes it, or sleeps until one comes. Used once it is a one-shot "done" signal;
// used again and again it is a "look again" bell whose rings never get lost, only merged.
class Signal {
  public:
    explicit Signal(asio::any_io_executor ex);
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Thread-safe. Rings with nobody waiting are kept and merge into one.
    void notify();

    // True once rung; false when the wait itself was cancelled (for example as the loser of `||`). A
    // wait given up takes no ring with it, not even one that came at the same moment.
    Task<bool> wait();

  private:
    // Not asio's buffered channel: in asio 1.22 a receive cancelled on an empty channel leaves it
    // refusing try_send until the next receive starts, so a ring in between was lost.
    struct State;
    std::shared_ptr<State> state_;
};

namespace detail {
std::shared_ptr<Runtime> runtime_for_spawn();  // current() or handle(); aborts when neither exists
void log_task_failure(std::exception_ptr e);

template <class T>
struct JoinState {
    using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex mutex;
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
    bool detached_view = false;
    // The finished task leaves the signal set whether or not someone is waiting yet.
    std::unique_ptr<Signal> signal;
};
}  // namespace detail

// The handle of a spawned task. Dropping it does not stop the task; awaiting join() yields its result
// (rethrowing what the task threw).
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> s) : state_(std::move(s)) {}

    bool finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    Task<T> join() {
        auto state = state_;
        co_await state->signal->wait();
        std::lock_guard lock(state->mutex);
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*state->result);
    }

  private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

// Starts a task on the calling thread's runtime, or on the stored one. Calling it with neither is a
// programming error and stops the program.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    auto rt = detail::runtime_for_spawn();
    auto state = std::make_shared<detail::JoinState<T>>();
    state->signal = std::make_unique<Signal>(rt->executor());
    auto finish = [state, rt](std::exception_ptr e, auto&&... value) {
        {
            std::lock_guard lock(state->mutex);
            state->error = e;
            if constexpr (sizeof...(value) > 0) {
                if (!e) state->result.emplace(std::move(value)...);
            }
            state->done = true;
        }
        if (e) detail::log_task_failure(e);
        state->signal->notify();
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(rt->task_executor(), std::move(task), [finish](std::exception_ptr e) { finish(e); });
    } else {
        asio::co_spawn(rt->task_executor(), std::move(task),
                       [finish](std::exception_ptr e, T value) { finish(e, std::move(value)); });
    }
    return JoinHandle<T>(std::move(state));
}

// Runs blocking work on the runtime's blocking pool and resumes the awaiting coroutine on its own
// executor. Exceptions thrown by f reach the awaiting coroutine; a wait that is itself cancelled throws
// std::system_error with asio::error::operation_aborted.
template <class F>
auto blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
        std::exception_ptr error;
    };
    auto rt = detail::runtime_for_spawn();
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Signal>(ex);
    auto outcome = std::make_shared<Outcome>();
    // A named job, moved in: g++ 12 mishandles closures built inside a co_await expression.
    // The work is released before the waiter resumes, so what it captured (files, shared state) is
    // let go by then.
    auto job = [rt, done, outcome, work = std::optional<F>(std::move(f))]() mutable {
        {
            EnterGuard entered(rt);
            try {
                if constexpr (std::is_void_v<R>) {
                    (*work)();
                    outcome->value.emplace();
                } else {
                    outcome->value.emplace((*work)());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            work.reset();
        }
        // Once the waiter resumes, its owner may let the runtime go: the last reference must never be
        // dropped here, on a thread of the pool that the runtime's end joins.
        rt.reset();
        done->notify();
    };
    asio::post(rt->blocking_pool(), std::move(job));
    // Abandoned (the loser of `||`): the work may still run and there is no value to hand over.
    if (!co_await done->wait()) throw std::system_error(asio::error::operation_aborted);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// For plain code (tools, tests, main): starts a task on `runtime` and hands its result, or what it
// threw, to a future. The task runs whether or not the future is looked at.
template <class T>
std::future<T> launch(Runtime& runtime, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
        auto done = [promise](std::exception_ptr e) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value();
        };
        asio::co_spawn(runtime.task_executor(), std::move(task), std::move(done));
    } else {
        auto done = [promise](std::exception_ptr e, T value) {
            if (e)
                promise->set_exception(e);
            else
                promise->set_value(std::move(value));
        };
        asio::co_spawn(runtime.task_executor(), std::move(task), std::move(done));
    }
    return future;
}

// Runs a task to completion from a thread outside the runtime (a runtime thread waiting on its own
// runtime could wait for ever) and hands back its result, rethrowing what it threw.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
    return launch(runtime, std::move(task)).get();
}

// A node of the cancellation tree (download -> run -> connection). Copies share one node. Cancelling
// a node cancels its whole subtree, never its parent. Callbacks run once, on the cancelling thread
// (or at once when registered on a node already cancelled).
class CancelToken {
  public:
    class Registration;

    CancelToken();              // a new root
    CancelToken child() const;  // a new node below this one
    void cancel() const;
    bool cancelled() const;

    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

    // Completes when the token is cancelled. Cancelling the wait itself (for example as the loser of
    // `op || token.wait()`) ends it too, without error.
    Task<void> wait() const;

    struct State;

  private:
    explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Removes its callback when destroyed, so a callback never outlives what it refers to.
class CancelToken::Registration {
  public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

  private:
    friend class CancelToken;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace jorv::core::rt
