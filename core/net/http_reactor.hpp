#pragma once
// The reactor thread of the HTTP client: it owns libcurl's multi handle and every easy handle added to
// it; coroutines on the runtime hand transfers over and pull the answers.
//
// Bodies are pulled: the write callback fills a pooled buffer and pauses the transfer once it passes
// the high-water mark; the consumer takes the whole buffer and, if the transfer was paused, asks the
// reactor to resume it. A consumer that gave a sink has the bytes written from libcurl's own buffer
// instead, and is woken only now and then to hear about them, or not at all when it keeps its own account.
// Abandoning an answer removes its handle on the reactor thread.
//
// A plain GET, straight to the server or through a SOCKS proxy, needs nothing of libcurl past the
// connection: libcurl only connects it (connect-only), and the reactor speaks HTTP/1.1 on the socket
// itself, splicing a body with a length through a pipe; while several are, a second thread drains the
// pipes. Such connections stay with their easy handle in the multi handle, as libcurl asks of
// connect-only ones, and wait there for the next request to the same server (docs/internals/net.md).
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/fs.hpp"
#include "core/net/buffer_pool.hpp"
#include "core/net/curl_handles.hpp"
#include "core/net/http.hpp"
#include "core/net/http1.hpp"
#include "core/rt.hpp"
#include "core/rt_locked.hpp"

namespace jorv::core::http::detail {

using rt::Signal;

// A consumer is woken once `wake_size` bytes have gathered, or when its first bytes have waited
// `patience`. Measured at 8 and 16 connections: smaller buffers save little memory for more CPU per
// byte, larger ones cost memory for little CPU.
constexpr std::size_t high_water = 512 * 1024;
constexpr long curl_buffer_size = 256 * 1024;
constexpr std::size_t wake_size = 256 * 1024;
// A body on the reactor's own connection is read this much at a time until its reader comes: one read
// holds the head and its first bytes.
constexpr long plain_buffer_size = 64 * 1024;
// Room past a read for the chunked bytes the one before left inside a size line.
constexpr std::size_t carry_most = 8192;
constexpr auto patience = std::chrono::milliseconds(2);
// How long bytes a sink took may go untold to a waiting consumer: it keeps its meters and time-outs with
// them, none of which needs them sooner.
constexpr auto sink_patience = std::chrono::milliseconds(100);
// Less than this left of a body is not worth a pipe.
constexpr std::uint64_t pipe_least = 256 * 1024;
// How long an idle connection of the reactor's own waits for another request, and how many wait.
constexpr auto idle_life = std::chrono::seconds(60);
constexpr std::size_t idle_most = 64;
constexpr int pipe_size = 1 << 20;
// A buffer takes up to one libcurl read past the high-water mark without growing.
static_assert(BufferPool::buffer_size == high_water + curl_buffer_size);

// How soon the consumer is to hear of what a round of handing on did; a later ask in the same round only
// raises it. Told: the sink took bytes, which a waiting consumer hears of within `sink_patience`. Later:
// bytes wait in the buffer, and the consumer is woken after libcurl's round, not per piece. Now: at once.
enum class Wake { No, Told, Later, Now };

// Wakes the consumer as a round of handing on asked for.
struct Handed {
    Wake wake = Wake::No;
    bool pause = false;  // the transfer is to be paused
    void ask(Wake w) { wake = std::max(wake, w); }
};

// What the reactor and the consumer share; always behind the transfer's lock. Its flow is its own: where
// the answer stands, where the body's next bytes go, and whether the transfer is paused change only
// through its members.
class TransferState {
  public:
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    Chunk buffer;
    std::shared_ptr<BodySink> sink;
    // The body's length when its head tells one that fits one read (else 0): its bytes need no pooled buffer.
    std::size_t small = 0;
    CURLcode result = CURLE_OK;
    long connect_code = 0;
    std::string detail;
    // The connection rule's text when it refused the connection.
    std::optional<std::string> refusal;
    // Why the answer reader refused a head libcurl read: libcurl itself takes more.
    std::optional<http1::Fault> refused_head;

    // Head: the final head has not come yet. Body: it has. Ended: the transfer ended after its head;
    // Unanswered: before it.
    enum class Stage { Head, Body, Ended, Unanswered };
    bool head_done() const { return stage_ == Stage::Body || stage_ == Stage::Ended; }
    bool done() const { return stage_ == Stage::Ended || stage_ == Stage::Unanswered; }
    // The final head has come: trailers after it are not a head.
    void headed() { stage_ = Stage::Body; }
    // libcurl's end of the transfer, or the end the reactor's own connection told like it.
    void end(CURLcode code, long connect, const char* said);

    // Where the body's next bytes go. Unasked: nobody asked for the body yet (read it or sent it to a
    // sink): the transfer holds one read, so that a body whose consumer comes with a sink meets no
    // gathered bytes to copy, nor a warm buffer held for them. Held: into the buffer (no sink, or the
    // consumer holds bytes until it sends the body on). Offered: to the sink while the buffer is empty.
    // Stopped: the sink stopped or declined and nothing arrived since: the next bytes are held and the
    // transfer paused until the consumer takes them or sends the body on, instead of reading ahead to the
    // high-water mark (the engine drops the rest of a body at a segment's end, so bytes read ahead there
    // were copied, and their pages faulted in, for nothing). Unwanted: the sink wants no more of the body:
    // the transfer stays paused and whatever still arrives is dropped.
    enum class Sinking { Unasked, Held, Offered, Stopped, Unwanted };
    // The next bytes go straight to the sink: it is offered them and nothing waits before them.
    bool to_sink() const { return sinking_ == Sinking::Offered && sink && buffer.empty(); }
    bool asked() const { return sinking_ != Sinking::Unasked; }
    bool paused() const { return paused_; }
    bool waiting() const { return waiting_; }

    // Reactor side (transfer locked). A piece of the body to the sink or the buffer, as libcurl's pieces are.
    void hand_on(const char* data, std::size_t n, Handed& h);
    // The sink wants no more of the body: the consumer is told once, and the rest is dropped.
    void drop_rest(bool more, Handed& h);
    // The sink took spliced bytes.
    void took_spliced(Handed& h);
    // The sink stopped, or took nothing: the next bytes are held.
    void sink_stopped(Handed& h);
    // The signal is sent after the lock is released.
    bool take_waiter() { return std::exchange(waiting_, false); }

    // Consumer side (transfer locked); each answers whether the transfer is to be resumed.
    // The consumer sleeps on the signal until the reactor has news.
    void sleep() { waiting_ = true; }
    // The consumer wants the body read on into the buffer.
    bool read_ahead();
    // The body goes to `to` from now on, what gathered meanwhile first; `drained` takes the buffer given up.
    bool send_to(std::shared_ptr<BodySink> to, Chunk& drained);
    // Nobody will read the rest: the buffer goes back, and no byte reaches the sink any more.
    Chunk detach();
    // What a pull of the consumer finds: gathered bytes (with whether to resume), news of bytes the sink
    // took, the end, or nothing yet (the consumer sleeps).
    enum class Found { Bytes, News, End, Nothing };
    Found pull(Chunk& out, bool& resume);

  private:
    void ask() {
        if (sinking_ == Sinking::Unasked) sinking_ = Sinking::Held;
    }
    // The buffer takes the next bytes, unless the sink stopped or wants no more.
    void hold() {
        if (sinking_ == Sinking::Offered) sinking_ = Sinking::Held;
    }
    bool resume() { return std::exchange(paused_, false); }
    void pause(Handed& h) {
        if (!paused_) paused_ = h.pause = true;
    }
    void make_room(std::size_t n);
    void buffer_rest(const char* data, std::size_t n, Handed& h);
    bool send_gathered(Chunk& drained);

    Stage stage_ = Stage::Head;
    Sinking sinking_ = Sinking::Unasked;
    bool paused_ = false;
    bool waiting_ = false;    // the consumer sleeps on the signal
    bool sink_news_ = false;  // the sink took bytes the consumer has not heard of
};

// What a connection of the reactor's own waits for once a pump of it stops.
enum class Wait { Nothing, Socket, Writable, Consumer, Drainer, Ended };

// The reactor's own connection for one request: libcurl connected it (connect-only) and does nothing
// more with its socket; the reactor sends the request and reads the head, the connection reads its body
// by its framing, spliced or the ordinary way. Reactor thread only, but for what the drainer shares: the
// atomics, and its turn's `Gone` behind the transfer's lock.
class Connection {
  public:
    int socket = -1;  // libcurl closes it with its handle
    enum class Stage { Send, Head, Body } stage = Stage::Send;
    std::size_t sent = 0;  // of the request head
    std::string head;      // the answer's head as it arrives
    bool reused = false;   // an idle connection: if it ends before the answer starts, a new one is made
    http1::BodyReader body;
    std::string early;  // the body's first bytes, read with the head
    bool keep = false;  // the answer lets its connection serve another request once it has ended
    // Possible: the body lies raw on the socket up to its length, and one pipe may be tried once the sink
    // has taken a whole read. Ready: the sink has taken one, and a pipe is tried once enough of the body
    // is left. Open: its pipe is made. Refused: the sink or the socket refused the pipe (the drainer may
    // say so too), and its bytes go the ordinary way, what the pipe holds first.
    enum class Splice { No, Possible, Ready, Open, Refused };
    std::atomic<Splice> splice{Splice::No};
    // Who moves the connection on. Ready: the reactor pumps it every round. Quiet: it waits for its
    // socket, which was not ready at the last poll, and nothing else changed since. Drainer: the drainer
    // is moving the pipe's bytes on, and the reactor leaves the body alone until it hears back. Gone:
    // disowned, and the drainer leaves it alone.
    enum class Turn { Ready, Quiet, Drainer, Gone };
    bool ready() const { return turn_.load() == Turn::Ready; }
    // The reactor waits for its socket's news.
    void hush() { turn_.store(Turn::Quiet); }
    // Something changed: the reactor pumps it again (only the reactor makes it quiet).
    void rouse() {
        if (turn_.load() == Turn::Quiet) turn_.store(Turn::Ready);
    }
    void to_drainer() { turn_.store(Turn::Drainer); }
    // From the drainer: the body is the reactor's again, unless it was disowned meanwhile.
    void from_drainer() {
        auto at = Turn::Drainer;
        turn_.compare_exchange_strong(at, Turn::Ready);
    }
    // Transfer locked, as the drainer looks under the same lock.
    void disown() { turn_.store(Turn::Gone); }
    bool gone() const { return turn_.load() == Turn::Gone; }
    // What the reactor's epoll set waits for on its socket (EPOLLIN or EPOLLOUT), 0 while it is not in it.
    std::uint32_t armed = 0;

    // What one pump of the body comes to, acted on once the transfer's lock is released.
    struct Pumped {
        Handed h{};
        Wait wait = Wait::Nothing;
        // Whole: it ended as its framing says, and the connection may serve the next request if the
        // answer lets it. Closed: it ended with its connection. Failed: told like libcurl's own.
        // Again: the connection ended before the answer began, and the request goes on a new one.
        enum class End { Going, Whole, Closed, Failed, Again } end = End::Going;
        CURLcode code = CURLE_OK;
        std::string text;  // of a failed end
        bool dry = false;  // the socket had no more for now, but the pipe still holds what it had
    };
    // Sends the request and reads the answer's head, as far as the socket allows; once the final head has
    // come, the transfer's state gets it and the stage is `Body`.
    Pumped open(std::string_view request, char* scratch, rt::Locked<TransferState>& state);
    // Steps the body until it waits for something; bounded, so that one fast body does not hold up the
    // others. `apart`: its pipe is drained by the drainer (transfer locked).
    Pumped pump(TransferState& s, char* scratch, bool apart);
    // Offers what waits in the body's pipe to its sink (transfer locked).
    void offer_pipe(TransferState& s, Handed& h);
    // Whether its body has a pipe in use, for the drainer's turn.
    bool piped() const {
        auto at = splice.load();
        return at == Splice::Open || at == Splice::Refused;
    }
    bool pipe_holds() const { return in_pipe_.load() > 0; }

  private:
    void send(Pumped& p, std::string_view request);
    std::optional<http1::FinalHead> read_head(Pumped& p, char* scratch);
    // The answer's final head has come: the body is read by its framing.
    void begin_body(Pumped& p, http1::FinalHead got, rt::Locked<TransferState>& state);
    void fail(Pumped& p, CURLcode why, std::string text);
    // Whether all of the body has been read off the socket (what the pipe holds aside).
    bool read_whole() const { return early.empty() && body.done(); }
    void closed(Pumped& p);
    void socket_failed(Pumped& p, ssize_t n, int err);
    bool failure(ssize_t& n, int& err) const;
    bool pipe_ready();
    void fill(Pumped& p, std::size_t in_pipe);
    void give(Pumped& p, TransferState& s, const char* data, std::size_t n);
    void deliver(Pumped& p, TransferState& s, const char* data, std::size_t n);
    void plain(Pumped& p, TransferState& s, char* scratch, std::size_t in_pipe);
    void step(Pumped& p, TransferState& s, char* scratch, bool apart);

    std::string carry_;  // chunked bytes that end inside a size line, for the next read
    std::atomic<Turn> turn_{Turn::Ready};
    common::fs::Fd pipe_in_, pipe_out_;
    std::size_t capacity_ = 0;
    std::atomic<std::size_t> in_pipe_{0};  // spliced from the socket, not yet taken or read
    // The socket's failure (its errno, or -1 for its end), kept while the bytes before it are still in the
    // pipe.
    int failed_ = 0;
};

struct Transfer {
    // Set up before the handle reaches the reactor; afterwards touched only there. The lists are
    // declared first so that they outlive the easy handle that points at them.
    CurlSlist header_list;
    CurlSlist connect_to;
    CurlEasy easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    // When a waiting consumer is to be woken, while it is among those to wake.
    std::optional<std::chrono::steady_clock::time_point> wake_at;
    Reactor* reactor = nullptr;
    std::string url;  // as requested, without user info
    // Asked on the reactor thread before the request is sent.
    ConnectionRule connection;
    std::vector<std::pair<int, std::string>> shown_addresses;
    // A plain GET, straight or through SOCKS: libcurl only connects, the reactor sends `request` itself.
    bool connect_only = false;
    bool no_body = false;  // a HEAD: its answer's framing says nothing of a body to come
    std::string request;
    std::string server;                // scheme, host and port: which idle connections may serve it
    CurlEasy fresh;                    // the handle made for it, kept while it runs on an idle connection
    std::shared_ptr<Connection> wire;  // the reactor's own connection, while it has one

    std::unique_ptr<Signal> signal;
    rt::Locked<TransferState> state;

    void wake() { signal->notify(); }
};

// A fault of the answer reader, told as libcurl tells its own: the same words on either path.
std::pair<CURLcode, std::string> fault_failure(http1::Fault why);

// Tests set it to drain apart whenever two bodies are spliced, whatever the load.
inline std::atomic<bool> drain_apart_always{false};

// A second thread for the pipes of spliced bodies, while more than one is spliced and the reactor has
// no time to spare: it moves a pipe's bytes into the sink while the reactor splices the other sockets
// into their pipes. The kernel takes a
// file's writes one at a time, so one such thread is all they can use; and it never drains a pipe the
// reactor is filling, since a splice that waits for a pipe's lock spins while its holder runs.
class Drainer {
  public:
    explicit Drainer(Reactor& reactor);
    ~Drainer();
    Drainer(const Drainer&) = delete;
    Drainer& operator=(const Drainer&) = delete;

    // The body's pipe holds bytes for its sink; the reactor hears back once they are on.
    void hand(std::shared_ptr<Transfer> t, std::shared_ptr<Connection> o);

  private:
    struct Item {
        std::shared_ptr<Transfer> t;
        std::shared_ptr<Connection> o;
    };
    void run();
    void drain(const Item& item);

    Reactor& reactor_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
    bool stop_ = false;
    std::thread thread_;
};

class Reactor {
  public:
    static std::shared_ptr<Reactor> get();

    Reactor();
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    void add(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            t->reactor = this;
            if (!t->connect_only || !reuse_idle(t)) start(t);
        });
    }
    // A body on the reactor's own connection needs no call into libcurl: the next round reads on.
    void resume(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            if (running(*t) && !t->connect_only) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        });
    }
    void discard(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            disown(*t);
            if (running(*t)) {
                curl_multi_remove_handle(multi_.get(), t->easy.get());
                live_.erase(t->easy.get());
            }
            std::erase(to_wake_, t.get());
            t->easy.reset();
            t->fresh.reset();
        });
    }

    // Called from the write callback when a waiting consumer has less than a good piece: it is woken
    // when the piece has grown or the first bytes have waited a little, not per piece, which keeps
    // thread hand-offs (and their cost) low. A consumer that is not waiting needs no wake at all: it
    // takes the data when it comes back.
    void note_data(Transfer* t, std::chrono::milliseconds within = patience) {
        auto due = std::chrono::steady_clock::now() + within;
        if (!t->wake_at) {
            t->wake_at = due;
            to_wake_.push_back(t);
        } else if (due < *t->wake_at) {
            t->wake_at = due;
        }
    }

    // From the drainer: a body it was handed is the reactor's again.
    void handed_back(std::shared_ptr<Transfer> t, const Handed& h) {
        post([this, t = std::move(t), h] {
            --at_drainer_;
            if (running(*t)) tell(*t, h);
        });
    }
    void tell(Transfer& t, const Handed& h) {
        switch (h.wake) {
            case Wake::Now:
                t.wake();
                break;
            case Wake::Later:
                note_data(&t);
                break;
            case Wake::Told:
                note_data(&t, sink_patience);
                break;
            case Wake::No:
                break;
        }
    }

  private:
    void post(std::function<void()> job) {
        jobs_.lock()->queue.push_back(std::move(job));
        curl_multi_wakeup(multi_.get());
    }
    void run();
    // Whether the transfer's handle is in the multi handle.
    bool running(const Transfer& t) const {
        auto it = live_.find(t.easy.get());
        return it != live_.end() && it->second.get() == &t;
    }
    // Wakes the consumers whose piece is due; the time the next one will be, if any.
    std::optional<std::chrono::steady_clock::time_point> wake_readers();
    static void finish(Transfer& t, CURLcode code);
    // What libcurl's end of a transfer comes to.
    void settle(CURL* easy, CURLcode code);
    // Hands the transfer's handle to libcurl.
    void start(const std::shared_ptr<Transfer>& t);
    // Puts the transfer on an idle connection to its server, if one is still open.
    bool reuse_idle(const std::shared_ptr<Transfer>& t);
    // The connection of a connect-only transfer stands: the reactor sends the request on it.
    void own(const std::shared_ptr<Transfer>& t, int socket, bool reused);
    // Stops reading a transfer's connection: before libcurl closes its socket.
    void disown(Transfer& t);
    // Ends the transfer on its own connection with a failure told like libcurl's own.
    void fail_wire(Transfer& t, CURLcode code, const std::string& text);
    // Pumps a connection: its request, its head, then its body as far as the sink, the buffer and the
    // socket allow; `apart`: its pipe is drained by the drainer.
    Wait pump(const std::shared_ptr<Transfer>& t, bool apart);
    // Acts on what a pump of the connection came to.
    Wait conclude(const std::shared_ptr<Transfer>& t, const Connection::Pumped& p);
    // Counts the round since the last wake as work and the poll from `polled` as waiting.
    void note_load(std::chrono::steady_clock::time_point polled);
    // Pumps every own connection that is not quiet, and puts the sockets to wait on in the epoll set;
    // whether any has more to do at once.
    bool pump_wires();
    // Waits on `events` of the connection's socket (0: on nothing).
    void arm(Connection& o, std::uint32_t events);
    // The connections whose socket has news are quiet no more.
    void wake_wires();
    // Ends a transfer on its own connection: the connection waits for the next request or is closed.
    void end_wire(Transfer& t, CURLcode code, bool keep);
    // The connection ended before the answer began: the request goes again on a new connection.
    void again(const std::shared_ptr<Transfer>& t);
    // Closes idle connections that are too old or too many, and the handle of one that is done.
    void prune_idle();
    void close_handle(CurlEasy easy);

    struct Jobs {
        std::vector<std::function<void()>> queue;
        bool stop = false;
    };
    rt::Locked<Jobs> jobs_;
    CurlMulti multi_;
    // The sockets of the reactor's own connections that wait for news: libcurl's poll waits on this one
    // descriptor instead of on each of them, whose cost grows with every connection each round.
    common::fs::Fd epoll_;
    std::vector<epoll_event> ready_;
    // The transfers whose handle is in the multi handle (reactor thread only).
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;
    std::vector<Transfer*> to_wake_;                // reactor thread only
    std::vector<std::shared_ptr<Transfer>> wires_;  // reactor thread only
    // Own connections waiting for a request to their server, oldest first (reactor thread only).
    struct Idle {
        CurlEasy easy;
        int socket = -1;
        std::string server;
        std::chrono::steady_clock::time_point since;
    };
    std::deque<Idle> idle_;
    // A body's ordinary reads and an answer's head.
    char* scratch() {
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(curl_buffer_size + carry_most);
        return scratch_.get();
    }
    std::unique_ptr<char[]> scratch_;
    std::unique_ptr<Drainer> drainer_;  // made once two bodies are spliced
    // The seconds this thread recently worked and waited (reactor thread only).
    std::chrono::steady_clock::time_point woke_ = std::chrono::steady_clock::now();
    double worked_ = 0, waited_ = 0;
    int at_drainer_ = 0;  // bodies handed to the drainer and not yet back: a wait for them is no idle time
    std::thread thread_;
};

// libcurl's header and write callbacks of a transfer (reactor thread); `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace jorv::core::http::detail
