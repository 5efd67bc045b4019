#pragma once
// One dispatcher for every command of the index. It knows no transport: a transport hands it a command
// name, the payload, the caller's window label and a resolver, and gets every call answered exactly once.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/args.hpp"
#include "app/commands/index.hpp"
#include "common/async.hpp"
#include "core/failure.hpp"
#include "core/rt.hpp"

namespace jorv::core {
class Inner;
class Pending;
class QueueRunner;
class GrabberRuns;
class WhenDoneCountdown;
class RemoteStatus;
class AddressRefresh;
}  // namespace jorv::core

namespace jorv::app {
class WindowHost;
}

namespace jorv::app::commands {

class Opener;
class CallOrder;

// What a command answers: the JSON text of its result, or its failure (core/failure.hpp): a text, and the
// kind beside it where something acts on the kind.
using Answer = std::expected<std::string, core::Failure>;

// The answer of a command that only acts.
inline Answer null_answer() {
    return std::string("null");
}

// Resolves one call once; a resolver dropped unanswered answers with an error, so no caller waits forever.
class Resolver {
  public:
    using Fn = std::function<void(Answer)>;
    Resolver() = default;
    explicit Resolver(Fn fn) : fn_(std::move(fn)) {}
    Resolver(Resolver&& o) noexcept : fn_(std::move(o.fn_)) { o.fn_ = nullptr; }
    Resolver& operator=(Resolver&& o) noexcept;
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;
    ~Resolver();

    void operator()(Answer answer);

  private:
    Fn fn_;
};

// What the bodies may use. Every member is shared, so an async body keeps what it uses alive.
struct Env {
    std::shared_ptr<core::Inner> inner;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<Opener> opener;
    std::shared_ptr<core::rt::Runtime> runtime;  // async bodies run here
    // Runs a main-thread body there (at once when the caller is on it). None: no windows, and the
    // main-thread commands refuse.
    std::function<void(std::function<void()>)> main_thread;
};

// One call as its body sees it. A body that uses one concept of the engine takes it from here rather than
// through the engine object; each lives as long as `env.inner` (app/commands/context.cpp).
struct Ctx {
    Env env;
    std::string window;  // the label of the calling window

    core::Pending& pending() const;
    core::QueueRunner& queues() const;
    core::GrabberRuns& grabber_runs() const;
    core::WhenDoneCountdown& when_done() const;
    core::RemoteStatus& remote_status() const;
    core::AddressRefresh& address_refresh() const;
};

// The shell's own answer to a name that is not in the index.
std::string not_found_text(std::string_view name);

// Runs a body and turns an escaping exception into its text.
template <class F>
Answer guarded(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const std::exception& e) {
        return std::unexpected(core::Failure::words(e.what()));
    } catch (...) {
        return std::unexpected(core::Failure::words("the command failed"));
    }
}

class Dispatcher {
  public:
    explicit Dispatcher(Env env);

    // Answers the call through `resolve`, now (inline commands) or when its task ends. A name that is
    // not in the index is answered at once with not_found_text(name), and the result is false. A call
    // that acts on downloads runs after the earlier unanswered calls on any of them (CallOrder), so that
    // calls sent one after the other take effect in that order.
    bool invoke(std::string_view name, Payload payload, std::string window, Resolver resolve);

    // Gives a command its body. Inline and async+job bodies: Answer(Ctx&, args...); async bodies:
    // Task<Answer>(Ctx, args...); main-thread bodies: void(Ctx&, Resolver, args...), answering through the
    // resolver when they are done (a dialog answers once the user has chosen). The arguments are those of
    // the index, in its order.
    template <class C, class F>
    void bind(F body);

    bool has_body(std::string_view name) const;
    const Env& env() const { return env_; }

    // Calls in flight (started and not yet answered, or waiting for an earlier call on the same
    // downloads), for a transport that waits for them at its end.
    std::size_t in_flight() const { return in_flight_->load(); }

  private:
    using Runner = std::function<void(Payload&&, Ctx&&, Resolver&&)>;
    struct Entry {
        Runner run;
        bool has_body = false;
    };

    template <class C>
    void set_missing();
    // The unbound entries of one share of the index. Each share is instantiated in a unit of its own
    // (dispatch_missing.hpp): the whole index in one unit takes minutes to compile.
    template <std::size_t Share>
    void set_missing_share();
    template <class C, class F>
    Runner make_runner(F body);
    Resolver counted(Resolver r);

    Env env_;
    std::unordered_map<std::string_view, Entry> entries_;
    std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<CallOrder> order_;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// How many of the arguments `body` takes: all of them, or fewer when the ones it leaves out are optional
// ones at the end (an argument the index gained after the body was written).
template <class F, class Args, std::size_t N = std::tuple_size_v<Args>>
constexpr std::size_t taken_args() {
    constexpr bool takes = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::is_invocable_v<F&, Ctx&, std::tuple_element_t<I, Args>&&...>;
    }
    (std::make_index_sequence<N>{});
    if constexpr (takes || N == 0) {
        return N;
    } else {
        static_assert(is_optional<std::tuple_element_t<N - 1, Args>>::value,
                      "a body must take every argument but optional ones at the end");
        return taken_args<F, Args, N - 1>();
    }
}

// An inline or job body with its arguments.
template <class F, class Args>
Answer call_body(F& body, Ctx& ctx, Args& args) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->Answer {
        return body(ctx, std::move(std::get<I>(args))...);
    }
    (std::make_index_sequence<taken_args<F, Args>()>{});
}

// One async call: reads the arguments on the task, then runs the body there (async) or hands it to the
// blocking pool (async+job).
template <class C, class Body>
common::Task<void> run_call(Body body, Payload payload, Ctx ctx, Resolver resolve) {
    auto args = read_args<C>(payload);
    if (!args) {
        resolve(std::unexpected(core::Failure::words(std::move(args.error()))));
        co_return;
    }
    Answer answer;
    try {
        if constexpr (C::runs == Runs::Async) {
            auto call = [&](auto&... a) { return body(ctx, std::move(a)...); };
            common::Task<Answer> task = std::apply(call, *args);
            answer = co_await std::move(task);
        } else {
            auto job = [body = std::move(body), args = std::move(*args), ctx]() mutable -> Answer {
                return guarded([&] { return call_body(body, ctx, args); });
            };
            answer = co_await core::rt::blocking(std::move(job));
        }
    } catch (const std::exception& e) {
        answer = std::unexpected(core::Failure::words(e.what()));
    } catch (...) {
        answer = std::unexpected(core::Failure::words("the command failed"));
    }
    resolve(std::move(answer));
}

}  // namespace detail

inline constexpr std::string_view kNoWindows = "this program has no windows";

// The number of units that make the unbound entries (app/commands/dispatch_missing_*.cpp).
inline constexpr std::size_t kMissingShares = 6;

template <class C, class F>
Dispatcher::Runner Dispatcher::make_runner(F body) {
    if constexpr (C::runs == Runs::Main) {
        return [body = std::move(body)](Payload&& payload, Ctx&& ctx, Resolver&& resolve) mutable {
            auto args = read_args<C>(payload);
            if (!args) return resolve(std::unexpected(core::Failure::words(std::move(args.error()))));
            if (!ctx.env.main_thread)
                return resolve(std::unexpected(core::Failure::words(std::string(kNoWindows))));
            struct Call {
                F body;
                Ctx ctx;
                typename C::args args;
                Resolver resolve;
            };
            auto call =
                std::make_shared<Call>(Call{body, std::move(ctx), std::move(*args), std::move(resolve)});
            auto main_thread = call->ctx.env.main_thread;
            main_thread([call] {
                try {
                    auto run = [&](auto&... a) {
                        call->body(call->ctx, std::move(call->resolve), std::move(a)...);
                    };
                    std::apply(run, call->args);
                } catch (const std::exception& e) {
                    call->resolve(std::unexpected(core::Failure::words(e.what())));
                } catch (...) {
                    call->resolve(std::unexpected(core::Failure::words("the command failed")));
                }
            });
        };
    } else if constexpr (C::runs == Runs::Inline) {
        return [body = std::move(body)](Payload&& payload, Ctx&& ctx, Resolver&& resolve) mutable {
            auto args = read_args<C>(payload);
            if (!args) return resolve(std::unexpected(core::Failure::words(std::move(args.error()))));
            resolve(guarded([&] { return detail::call_body(body, ctx, *args); }));
        };
    } else {
        return [body = std::move(body)](Payload&& payload, Ctx&& ctx, Resolver&& resolve) mutable {
            auto executor = ctx.env.runtime->task_executor();
            asio::co_spawn(executor,
                           detail::run_call<C>(body, std::move(payload), std::move(ctx), std::move(resolve)),
                           asio::detached);
        };
    }
}

template <class C, class F>
void Dispatcher::bind(F body) {
    auto& e = entries_.at(C::name);
    e.run = make_runner<C>(std::move(body));
    e.has_body = true;
}

template <class C>
void Dispatcher::set_missing() {
    // Arguments first: a malformed call is refused the same way whether or not the body exists yet.
    auto body = [](auto&&...) -> Answer {
        return std::unexpected(core::Failure::words(not_found_text(C::name)));
    };
    if constexpr (C::runs == Runs::Main) {
        // Answered where it is called: an unbound window command needs no main thread to refuse.
        entries_[C::name] =
            Entry{[](Payload&& payload, Ctx&&, Resolver&& resolve) {
                      auto args = read_args<C>(payload);
                      if (!args)
                          return resolve(std::unexpected(core::Failure::words(std::move(args.error()))));
                      resolve(std::unexpected(core::Failure::words(not_found_text(C::name))));
                  },
                  false};
    } else if constexpr (C::runs == Runs::Async) {
        auto async_body = [](Ctx, auto&&...) -> common::Task<Answer> {
            co_return std::unexpected(core::Failure::words(not_found_text(C::name)));
        };
        entries_[C::name] = Entry{make_runner<C>(async_body), false};
    } else {
        entries_[C::name] = Entry{make_runner<C>(body), false};
    }
}

}  // namespace jorv::app::commands
