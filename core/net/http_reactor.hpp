#pragma once
// The reactor thread of the HTTP client: it owns libcurl's multi handle and every easy handle added to
// it; coroutines on the runtime hand transfers over and pull the answers.
//
// Bodies are pulled: the write callback fills a pooled buffer and pauses the transfer once it passes
// the high-water mark; the consumer takes the whole buffer and, if the transfer was paused, asks the
// reactor to resume it. A consumer that gave a sink has the bytes written from libcurl's own buffer
// instead, and is woken only now and then to hear about them. Abandoning an answer removes its handle
// on the reactor thread. Plain bodies are taken over from libcurl and spliced through pipes; while
// several are, a second thread drains the pipes.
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
// A plain body is mostly taken over after libcurl's first read, and every live transfer keeps the pages
// of its libcurl buffer: a smaller one holds the head and its first bytes.
constexpr long plain_buffer_size = 64 * 1024;
constexpr auto patience = std::chrono::milliseconds(2);
// How long bytes a sink took may go untold to a waiting consumer: it keeps its meters and time-outs with
// them, none of which needs them sooner.
constexpr auto sink_patience = std::chrono::milliseconds(100);
// Less than this left of a body is not worth taking over from libcurl.
constexpr std::uint64_t takeover_least = 256 * 1024;
constexpr int pipe_size = 1 << 20;
// A buffer takes up to one libcurl read past the high-water mark without growing.
static_assert(BufferPool::buffer_size == high_water + curl_buffer_size);

// What the reactor and the consumer share; always behind the transfer's lock.
struct TransferState {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head_done = false;
    Chunk buffer;
    std::shared_ptr<BodySink> sink;
    bool to_sink = false;    // the sink is offered the bytes while the buffer is empty
    bool sink_news = false;  // the sink took bytes the consumer has not heard of
    // The sink stopped or declined and nothing arrived since: the next bytes are held and the transfer
    // paused until the consumer takes them or sends the body on, instead of reading ahead to the
    // high-water mark. The engine drops the rest of a body at a segment's end, so bytes read ahead
    // there were copied, and their pages faulted in, for nothing.
    bool sink_stopped = false;
    // The sink wants no more of the body: the transfer stays paused and whatever still arrives is dropped.
    bool unwanted = false;
    // The consumer asked for the body (read it or sent it to a sink). Until then a transfer holds one
    // read: a body whose consumer comes with a sink meets no gathered bytes to copy, nor a warm buffer
    // held for them.
    bool looked = false;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    long connect_code = 0;
    std::string detail;
    bool waiting = false;  // the consumer sleeps on the signal
    // The connection rule's text when it refused the connection.
    std::optional<std::string> refusal;

    // The signal is sent after the lock is released.
    bool take_waiter() {
        bool w = waiting;
        waiting = false;
        return w;
    }
};

// A body the reactor reads itself. Reactor thread only, but for what the drainer shares: the atomics, and
// `gone` behind the transfer's lock.
struct OwnedBody {
    int socket = -1;  // libcurl's: it closes it when the handle leaves the multi handle
    common::fs::Fd pipe_in, pipe_out;
    std::size_t capacity = 0;
    std::atomic<std::size_t> in_pipe{0};  // spliced from the socket, not yet taken or read
    std::uint64_t remaining = 0;          // still on the socket
    std::atomic<bool> pipe_ok{true};      // false once the sink or the socket refused the pipe
    // Waits for its socket, which was not ready at the last poll, and nothing else changed since.
    bool quiet = false;
    // The socket's failure (its errno, or -1 for its end), kept while the bytes before it are still in the
    // pipe.
    int failed = 0;
    // The drainer is moving the pipe's bytes on: the reactor leaves the body alone until it hears back.
    std::atomic<bool> handed{false};
    bool gone = false;  // disowned: the drainer leaves it alone
};

struct Transfer {
    // Set up before the handle reaches the reactor; afterwards touched only there. The lists are
    // declared first so that they outlive the easy handle that points at them.
    CurlSlist header_list;
    CurlSlist connect_to;
    CurlEasy easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool in_multi = false;
    bool wake_pending = false;  // a waiting consumer is to be woken at `wake_at`
    std::chrono::steady_clock::time_point wake_at;
    Reactor* reactor = nullptr;
    std::string url;  // as requested, without user info
    // Asked on the reactor thread before the request is sent.
    ConnectionRule connection;
    std::vector<std::pair<int, std::string>> shown_addresses;
    // Plain http, straight to the server, with a body: the answer decides whether it is taken over.
    bool plain = false;
    enum class Takeover { Unknown, Eligible, No, Marked, Owned } takeover = Takeover::Unknown;
    std::uint64_t delivered = 0;  // body bytes libcurl handed on
    std::uint64_t length = 0;     // the body's Content-Length, once eligible
    std::shared_ptr<OwnedBody> own;

    std::unique_ptr<Signal> signal;
    rt::Locked<TransferState> state;

    void wake() { signal->notify(); }
};

// Tests set it to drain apart whenever two bodies are owned, whatever the load.
inline std::atomic<bool> drain_apart_always{false};

// A second thread for the pipes of taken-over bodies, while more than one is owned and the reactor has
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
    void hand(std::shared_ptr<Transfer> t, std::shared_ptr<OwnedBody> o);

  private:
    struct Item {
        std::shared_ptr<Transfer> t;
        std::shared_ptr<OwnedBody> o;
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
            if (curl_multi_add_handle(multi_.get(), t->easy.get()) == CURLM_OK) {
                t->in_multi = true;
                live_[t->easy.get()] = t;
            } else {
                finish(*t, CURLE_FAILED_INIT);
            }
        });
    }
    // An owned body needs no call into libcurl: the next round reads on.
    void resume(std::shared_ptr<Transfer> t) {
        post([t = std::move(t)] {
            if (t->in_multi && !t->own) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        });
    }
    void discard(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
            disown(*t);
            if (t->in_multi) curl_multi_remove_handle(multi_.get(), t->easy.get());
            t->in_multi = false;
            std::erase(to_wake_, t.get());
            live_.erase(t->easy.get());
            t->easy.reset();
        });
    }

    // Called from the write callback when a waiting consumer has less than a good piece: it is woken
    // when the piece has grown or the first bytes have waited a little, not per piece, which keeps
    // thread hand-offs (and their cost) low. A consumer that is not waiting needs no wake at all: it
    // takes the data when it comes back.
    void note_data(Transfer* t, std::chrono::milliseconds within = patience) {
        auto due = std::chrono::steady_clock::now() + within;
        if (!t->wake_pending) {
            t->wake_pending = true;
            t->wake_at = due;
            to_wake_.push_back(t);
        } else if (due < t->wake_at) {
            t->wake_at = due;
        }
    }

    // From on_write: the transfer, paused, is to be taken over after this round.
    void mark(Transfer* t) {
        if (auto it = live_.find(t->easy.get()); it != live_.end()) marked_.push_back(it->second);
    }
    // Wakes the consumer as a round of handing on asked for.
    struct Handed {
        bool wake_now = false, wake_later = false, pause = false, told_later = false;
    };
    // From the drainer: a body it was handed is the reactor's again.
    void handed_back(std::shared_ptr<Transfer> t, const Handed& h) {
        post([this, t = std::move(t), h] {
            --at_drainer_;
            if (t->in_multi) tell(*t, h);
        });
    }
    void tell(Transfer& t, const Handed& h) {
        if (h.wake_now)
            t.wake();
        else if (h.wake_later)
            note_data(&t);
        else if (h.told_later)
            note_data(&t, sink_patience);
    }

  private:
    void post(std::function<void()> job) {
        jobs_.lock()->queue.push_back(std::move(job));
        curl_multi_wakeup(multi_.get());
    }
    void run();
    // Wakes the consumers whose piece is due; the time the next one will be, if any.
    std::optional<std::chrono::steady_clock::time_point> wake_readers();
    static void finish(Transfer& t, CURLcode code);
    void take_over(const std::shared_ptr<Transfer>& t);
    // Stops reading an owned body: before libcurl closes its socket.
    void disown(Transfer& t);
    enum class Wait { Nothing, Socket, Consumer, Drainer, Ended };
    struct Round;
    // Moves an owned body's bytes on as far as the sink, the buffer and the socket allow; `apart`: its
    // pipe is drained by the drainer.
    Wait pump(const std::shared_ptr<Transfer>& t, bool apart);
    // Counts the round since the last wake as work and the poll from `polled` as waiting.
    void note_load(std::chrono::steady_clock::time_point polled);
    // Pumps every owned body; the sockets to wait on, and whether any has more to do at once.
    bool pump_owned(std::vector<curl_waitfd>& fds, std::vector<std::shared_ptr<Transfer>>& polled);
    void end_owned(Transfer& t, CURLcode code);

    struct Jobs {
        std::vector<std::function<void()>> queue;
        bool stop = false;
    };
    rt::Locked<Jobs> jobs_;
    CurlMulti multi_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // reactor thread only
    std::vector<Transfer*> to_wake_;                             // reactor thread only
    std::vector<std::shared_ptr<Transfer>> marked_, owned_;      // reactor thread only
    std::unique_ptr<char[]> scratch_;                            // an owned body's ordinary reads
    std::unique_ptr<Drainer> drainer_;                           // made once two bodies are owned
    // The seconds this thread recently worked and waited (reactor thread only).
    std::chrono::steady_clock::time_point woke_ = std::chrono::steady_clock::now();
    double worked_ = 0, waited_ = 0;
    int at_drainer_ = 0;  // bodies handed to the drainer and not yet back: a wait for them is no idle time
    std::thread thread_;
};

// libcurl's header and write callbacks of a transfer (reactor thread); `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);
// Hands a piece of the body to the sink or the buffer, as libcurl's pieces are (transfer locked).
void hand_on(TransferState& s, const char* data, std::size_t n, Reactor::Handed& h);

}  // namespace jorv::core::http::detail
