// The remote status's poll: the poll task, one fetch of the status document at a time, the user's check,
// and what the lock remembers of the work it stops.
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "core/manager/remote_status.hpp"
#include "core/manager/waits.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "core/services.hpp"

namespace jorv::core {

// One fetch at a time: the bell rings while nobody fetches, and a fetch takes the ring. A fetch given up
// while it waits takes no turn with it.
struct RemoteStatus::FetchLock {
    // Rung at once, so that the first fetch finds the turn free instead of waiting for a release
    // that nobody would make.
    explicit FetchLock(asio::any_io_executor ex) : free(std::move(ex)) { free.notify(); }
    rt::Signal free;
};

namespace {

using namespace std::chrono_literals;

// The limit is inclusive: 65536 bytes are accepted and 65537 are not. It is held against both the
// announced length and the bytes received.
constexpr std::size_t kMaxDocument = 65'536;
constexpr std::string_view kInvalid = "the status document is not valid; keeping the last known state";
constexpr std::string_view kResumeKey = "remote_status_resume";

// Given back when the guard ends.
class FetchTurn {
  public:
    explicit FetchTurn(RemoteStatus::FetchLock* lock) : lock_(lock) {}
    // The source loses its lock pointer, so a turn moved out of `take_turn` is given back once, by
    // the last holder. A second ring would let two fetches run together.
    FetchTurn(FetchTurn&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    FetchTurn(const FetchTurn&) = delete;
    ~FetchTurn() {
        if (lock_) lock_->free.notify();
    }

  private:
    RemoteStatus::FetchLock* lock_;
};

// `doc` has content only for Good and `error` only for Failed; Invalid carries neither, as its
// message is the same each time.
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
    // The fragment goes first, since anything added behind it would not reach the server. With
    // time 1700, "/s" becomes "/s?_hs=1700" and "/s?a=1" becomes "/s?a=1&_hs=1700"; a query that
    // is present but empty already has its question mark and needs no separator.
    std::string out(url.href_without_fragment());
    auto query = url.query();
    if (!query)
        out += '?';
    else if (!query->empty())
        out += '&';
    return out + "_hs=" + std::to_string(now);
}

// Trouble with the address, the connection or the HTTP status gives Failed; an oversized or
// unparsable document gives Invalid. The time limit covers the response head and then each piece
// of the body separately, so a slow but steady download may take longer than the limit in total.
Task<Fetched> fetch_status_doc(RemoteStatus::Runner& runner, std::int64_t now, const std::string& version,
                               std::string address) {
    auto url = common::url::parse(address);
    if (!url) co_return failed(common::url::to_string(url.error()));
    auto limit = services::scaled(10s);
    http::init_tls();
    auto client = runner.client(limit);
    if (!client) co_return failed(client.error());
    http::Request req;
    req.url = with_fetch_time(*url, std::max<std::int64_t>(now, 0));
    req.headers.set("User-Agent", "Jorv/" + version);
    req.headers.set("Cache-Control", "no-cache");
    req.headers.set("Pragma", "no-cache");
    req.headers.set("Accept", "application/json, text/plain, */*");
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto head = co_await common::race(client->execute(std::move(req)), timer.async_wait(asio::use_awaitable));
    if (head.index() == 1) co_return failed("cannot reach the status server: operation timed out");
    auto& answer = std::get<0>(head);
    if (!answer) co_return failed("cannot reach the status server: " + answer.error().text());
    auto status = answer->status();
    if (status < 200 || status > 299) co_return failed("status server answered " + http::status_text(status));
    // Refuses an oversized document before reading its body: "70000" ends here. A value that is
    // not wholly a number, or does not fit 64 bits, is ignored, because the received bytes are
    // counted below anyway.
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
        auto piece = co_await common::race(answer->next(), piece_timer.async_wait(asio::use_awaitable));
        if (piece.index() == 1) co_return failed("status download timed out");
        auto& got = std::get<0>(piece);
        if (!got) co_return failed("status download failed: " + got.error().text());
        // An empty piece result marks the end of the body; it is not an error.
        if (!*got) break;
        body.append(reinterpret_cast<const char*>((*got)->data()), (*got)->size());
        if (body.size() > kMaxDocument) co_return invalid();
    }
    auto doc = remote_status::parse(body);
    if (!doc) co_return invalid();
    co_return Fetched{Fetched::Kind::Good, std::move(*doc), {}};
}

Task<FetchTurn> take_turn(RemoteStatus::FetchLock& lock) {
    // Apart: g++ 12 miscompiles this co_await inside the condition.
    bool taken = co_await lock.free.wait();
    // Without the ring there is no turn to give back, so no guard may be made; the exception ends
    // the caller's fetch before it sends anything.
    if (!taken) throw std::system_error(asio::error::operation_aborted);
    co_return FetchTurn(&lock);
}

}  // namespace

RemoteStatus::FetchLock& RemoteStatus::fetch_lock(asio::any_io_executor ex) {
    // Made on first use because the executor is known only inside a running coroutine. The first
    // caller's executor is kept, and those passed later are ignored.
    std::call_once(fetch_once_, [&] { fetch_lock_ = std::make_shared<FetchLock>(std::move(ex)); });
    return *fetch_lock_;
}

Task<void> RemoteStatus::fetch_and_apply(std::string address) {
    auto& lock = fetch_lock(co_await asio::this_coro::executor);
    // Held until this coroutine ends, past the applying of the result, so that outcomes are
    // applied in the order of their fetches and an older document cannot overwrite a newer one.
    auto turn = co_await take_turn(lock);
    auto closing = runner_->closing();
    auto raced = co_await common::race(
        fetch_status_doc(*runner_, m_->wall_ms(), version_, std::move(address)), closing.wait());
    // The engine closed first: the fetch was cut short by us, so it is not noted as an error.
    if (raced.index() == 1) co_return;
    const auto& outcome = std::get<0>(raced);
    switch (outcome.kind) {
        case Fetched::Kind::Good:
            apply(outcome.doc);
            break;
        case Fetched::Kind::Invalid:
            note_fetch_error(std::string(kInvalid));
            break;
        case Fetched::Kind::Failed:
            note_fetch_error(outcome.error);
            break;
    }
}

void RemoteStatus::start_polling(std::string address,
                                 std::optional<std::chrono::milliseconds> fixed_interval) {
    if (!runner_ || !start(std::move(address))) return;
    runner_->spawn(poll(fixed_interval));
}

Task<void> RemoteStatus::poll(std::optional<std::chrono::milliseconds> fixed_interval) {
    auto token = runner_->closing();
    do {
        // The first fetch comes before any wait, and the address is asked for anew each round. The
        // wait is worked out only after the fetch; a fixed interval is used as given, while the
        // computed one is scaled.
        if (auto at = address()) co_await fetch_and_apply(std::move(*at));
        if (token.cancelled()) break;
    } while (co_await sleep_for(runner_->time(),
                                fixed_interval ? *fixed_interval : services::scaled(next_wait()), token));
}

Task<ServiceLock> RemoteStatus::check() {
    auto at = address();
    // A check made during a poll's fetch waits for its turn and then fetches again itself. The
    // view is returned even when that fetch failed, or when there was no address to ask.
    if (at && runner_) co_await fetch_and_apply(std::move(*at));
    co_return view();
}

void RemoteStatus::pause() {
    if (runner_) {
        ResumeList list;
        // What an earlier pause stored is kept and added to, because its downloads and queues may
        // no longer be running now. Stored text that cannot be read counts as an empty list.
        if (auto text = m_->stored(kResumeKey)) {
            if (auto read = common::json::read<ResumeList>(*text)) list = std::move(*read);
        }
        // Keeps each entry once and in order: stored downloads 3 and 5 with 5 and 8 running give
        // 3, 5, 8.
        auto remember = [](auto& ids, const auto& id) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        };
        auto running = runner_->running();
        for (auto id : running.downloads) remember(list.downloads, id);
        for (const auto& q : running.queues) remember(list.queues, q);
        // Must come before the work is paused: afterwards the running work could no longer be
        // listed.
        m_->store(kResumeKey, common::json::write(list));
    }
    m_->pause_work();
}

}  // namespace jorv::core
