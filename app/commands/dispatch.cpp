/*
 * Routes a named call to its runner and sees that its resolver gets an answer. invoke looks the
 * name up, counts the call as in flight, and runs it directly or, when it names downloads, through
 * CallOrder. entries_ has no lock, so binding has to be finished before calls arrive on other
 * threads.
 */
#include "app/commands/dispatch.hpp"

#include <asio/post.hpp>

#include "app/commands/call_order.hpp"

namespace jorv::app::commands {

std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason) {
    std::string s = "invalid args `";
    s += key;
    s += "` for command `";
    s += name;
    s += "`: ";
    s += reason;
    return s;
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Resolver& Resolver::operator=(Resolver&& o) noexcept {
    if (this != &o) {
        // The call this resolver still held is answered with an error before its function is
        // replaced.
        if (fn_) (*this)(std::unexpected(core::Failure::words("the command ended without an answer")));
        fn_ = std::move(o.fn_);
        o.fn_ = nullptr;
    }
    return *this;
}

Resolver::~Resolver() {
    if (fn_) (*this)(std::unexpected(core::Failure::words("the command ended without an answer")));
}

void Resolver::operator()(Answer answer) {
    if (!fn_) return;
    // Emptied before the call, so a second or nested answer does nothing, and the function
    // survives on the stack if it destroys this resolver.
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(std::move(answer));
}

Dispatcher::Dispatcher(Env env) : env_(std::move(env)) {
    // Captures the runtime rather than this, because waiting calls share order_ and can outlive
    // the dispatcher.
    order_ = std::make_shared<CallOrder>([runtime = env_.runtime](std::function<void()> f) {
        if (runtime)
            asio::post(runtime->task_executor(), std::move(f));
        else
            f();
    });
    auto each = [this]<std::size_t... S>(std::index_sequence<S...>) {
        (set_missing_share<S>(), ...);
    };
    each(std::make_index_sequence<kMissingShares>{});
}

bool Dispatcher::has_body(std::string_view name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.has_body;
}

Resolver Dispatcher::counted(Resolver r) {
    in_flight_->fetch_add(1);
    // std::function needs a copyable callable and Resolver only moves, hence the shared pointer.
    // The count drops after the answer is handed over, and also when the resolver is dropped,
    // since its destructor answers.
    auto shared = std::make_shared<Resolver>(std::move(r));
    return Resolver([shared, counter = in_flight_](Answer a) {
        (*shared)(std::move(a));
        counter->fetch_sub(1);
    });
}

bool Dispatcher::invoke(std::string_view name, Payload payload, std::string window, Resolver resolve) {
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        resolve(std::unexpected(core::Failure::words(not_found_text(name))));
        return false;
    }
    auto answer = counted(std::move(resolve));
    const auto* args = std::get_if<nlohmann::json>(&payload);
    // Read before the payload is moved away; a byte body has no keys to read and goes unordered.
    auto downloads = args ? CallOrder::downloads_of(name, *args) : std::nullopt;
    if (!downloads) {
        it->second.run(std::move(payload), Ctx{env_, std::move(window)}, std::move(answer));
        return true;
    }
    struct Waiting {
        Runner run;
        Payload payload;
        Ctx ctx;
        Resolver answer;
    };
    // Shared for the same reason: the function given to enter must be copyable, while the call
    // holds a move-only resolver.
    auto call = std::make_shared<Waiting>(
        Waiting{it->second.run, std::move(payload), Ctx{env_, std::move(window)}, std::move(answer)});
    order_->enter(std::move(*downloads), [call, order = order_](std::uint64_t ticket) {
        auto answer = std::make_shared<Resolver>(std::move(call->answer));
        // Answers first and leaves second, so a call waiting on this one is released only after
        // the answer has gone out. A body that drops the resolver still gives up its ticket.
        Resolver leaving([answer, order, ticket](Answer a) {
            (*answer)(std::move(a));
            order->leave(ticket);
        });
        call->run(std::move(call->payload), std::move(call->ctx), std::move(leaving));
    });
    return true;
}

}  // namespace jorv::app::commands
