// Status polling: the poll task, one fetch of the status document, the user's check, and the stop of
// running work when a document locks the service.
#include <asio/steady_timer.hpp>

#include <charconv>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/manager/records.hpp"
#include "core/manager/waits.hpp"
#include "core/net/http.hpp"
#include "core/services.hpp"

namespace jorv::core {

// One fetch at a time: a channel that holds a single token.
struct Inner::StatusFetchLock {
    explicit StatusFetchLock(asio::any_io_executor ex) : tokens(std::move(ex), 1) {
        tokens.try_send(std::error_code{}, true);
    }
    common::ConcurrentChannel<void(std::error_code, bool)> tokens;
};

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxDocument = 65'536;
constexpr std::string_view kInvalid = "the status document is not valid; keeping the last known state";

// Given back when the guard ends.
class FetchTurn {
  public:
    explicit FetchTurn(Inner::StatusFetchLock* lock) : lock_(lock) {}
    FetchTurn(FetchTurn&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    FetchTurn(const FetchTurn&) = delete;
    ~FetchTurn() {
        if (lock_) lock_->tokens.try_send(std::error_code{}, true);
    }

  private:
    Inner::StatusFetchLock* lock_;
};

struct Fetched {
    enum class Kind { Good, Invalid, Failed } kind = Kind::Failed;
    StatusDoc doc;
    std::string error;
};

Fetched failed(std::string text) {
    return {Fetched::Kind::Failed, {}, std::move(text)};
}

Fetched invalid() {
    return {Fetched::Kind::Invalid, {}, {}};
}

// The address with "_hs" (the time of this fetch) after any query it has.
std::string with_fetch_time(const common::url::Url& url, std::int64_t now) {
    std::string out(url.href_without_fragment());
    auto query = url.query();
    if (!query)
        out += '?';
    else if (!query->empty())
        out += '&';
    return out + "_hs=" + std::to_string(now);
}

Task<Fetched> fetch_status_doc(Inner& inner, std::string address) {
    using namespace common::awaitable_operators;
    auto url = common::url::parse(address);
    if (!url) co_return failed(common::url::to_string(url.error()));
    auto limit = services::scaled(10s);
    http::init_tls();
    auto client = http::service_client(inner.settings().proxy, inner, limit, true);
    if (!client) co_return failed(client.error());
    http::Request req;
    req.url = with_fetch_time(*url, std::max<std::int64_t>(inner.time().wall_ms(), 0));
    req.headers.set("User-Agent", "Jorv/" + inner.version());
    req.headers.set("Cache-Control", "no-cache");
    req.headers.set("Pragma", "no-cache");
    req.headers.set("Accept", "application/json, text/plain, */*");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto head = co_await (client->execute(std::move(req)) || timer.async_wait(asio::use_awaitable));
    if (head.index() == 1) co_return failed("cannot reach the status server: operation timed out");
    auto& answer = std::get<0>(head);
    if (!answer) co_return failed("cannot reach the status server: " + answer.error().text());
    auto status = answer->status();
    if (status < 200 || status > 299) co_return failed("status server answered " + http::status_text(status));
    if (const std::string* cl = answer->header("Content-Length")) {
        std::uint64_t n = 0;
        auto digits = common::text::trim(*cl);
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && n > kMaxDocument)
            co_return invalid();
    }
    std::string body;
    while (true) {
        asio::steady_timer piece_timer(ex, limit);
        auto piece = co_await (answer->next() || piece_timer.async_wait(asio::use_awaitable));
        if (piece.index() == 1) co_return failed("status download timed out");
        auto& got = std::get<0>(piece);
        if (!got) co_return failed("status download failed: " + got.error().text());
        if (!*got) break;
        body.append(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
        if (body.size() > kMaxDocument) co_return invalid();
    }
    auto doc = remote_status::parse(body);
    if (!doc) co_return invalid();
    co_return Fetched{Fetched::Kind::Good, std::move(*doc), {}};
}

void hand_over(Inner& inner, const Fetched& outcome) {
    switch (outcome.kind) {
        case Fetched::Kind::Good:
            inner.apply_status_doc(outcome.doc);
            break;
        case Fetched::Kind::Invalid:
            inner.note_fetch_error(std::string(kInvalid));
            break;
        case Fetched::Kind::Failed:
            inner.note_fetch_error(outcome.error);
            break;
    }
}

Task<FetchTurn> take_turn(Inner::StatusFetchLock& lock) {
    co_await lock.tokens.async_receive(common::use_tuple);
    co_return FetchTurn(&lock);
}

// One fetch and its outcome handed over, unless the engine closes first.
Task<void> fetch_and_apply(Inner& inner, Inner::StatusFetchLock& lock, std::string address) {
    using namespace common::awaitable_operators;
    auto turn = co_await take_turn(lock);
    auto raced = co_await (fetch_status_doc(inner, std::move(address)) || inner.closing().wait());
    if (raced.index() == 0) hand_over(inner, std::get<0>(raced));
}

}  // namespace

Inner::StatusFetchLock& Inner::status_fetch_lock() {
    std::call_once(status_fetch_once_,
                   [this] { status_fetch_lock_ = std::make_shared<StatusFetchLock>(runtime_->executor()); });
    return *status_fetch_lock_;
}

void Inner::start_remote_status(std::string address,
                                std::optional<std::chrono::milliseconds> fixed_interval) {
    if (!remote_->start(std::move(address))) return;
    spawn_task(remote_status_loop(fixed_interval));
}

Task<void> Inner::remote_status_loop(std::optional<std::chrono::milliseconds> fixed_interval) {
    auto self = shared_from_this();
    auto token = *closing_;
    auto& lock = status_fetch_lock();
    do {
        if (auto address = remote_->address()) co_await fetch_and_apply(*this, lock, std::move(*address));
        if (token.cancelled()) break;
    } while (co_await sleep_for(
        *time_, fixed_interval ? *fixed_interval : services::scaled(remote_->next_wait()), token));
}

Task<ServiceLock> Inner::check_service_status() {
    auto self = shared_from_this();
    auto address = remote_->address();
    if (!address) co_return service_lock();
    co_await fetch_and_apply(*this, status_fetch_lock(), std::move(*address));
    co_return service_lock();
}

void Inner::pause_for_service_lock() {
    auto list = load_resume_list("remote_status_resume");
    auto remember = [](auto& ids, const auto& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    {
        std::lock_guard lock(records_->mutex);
        // A download a queue started comes back through its queue.
        for (const auto& [id, slot] : records_->slots)
            if (slot.run && !slot.run_queue) remember(list.downloads, id);
        for (const auto& q : records_->queues)
            if (q.queue.running) remember(list.queues, q.queue.id);
    }
    store_->set_kv("remote_status_resume", common::json::write(list));
    stop_all();
    std::vector<std::uint64_t> still;
    {
        std::lock_guard lock(records_->mutex);
        for (const auto& [id, slot] : records_->slots)
            if (slot.run) still.push_back(id);
    }
    if (!still.empty()) pause(still);
    grabber_stop_all();
    cancel_when_done();
}

}  // namespace jorv::core
