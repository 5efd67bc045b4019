#pragma once
// The reactor thread of the HTTP client: it owns libcurl's multi handle and every easy handle added to
// it; coroutines on the runtime hand transfers over and pull the answers.
//
// Bodies are pulled: the write callback fills a pooled buffer and pauses the transfer once it passes
// the high-water mark; the consumer takes the whole buffer and, if the transfer was paused, asks the
// reactor to resume it. A consumer that gave a sink has the bytes written from libcurl's own buffer
// instead, and is woken only now and then to hear about them. Abandoning an answer removes its handle
// on the reactor thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>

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
constexpr auto patience = std::chrono::milliseconds(2);
// How long bytes a sink took may go untold to a waiting consumer: it keeps its meters and time-outs with
// them, none of which needs them sooner.
constexpr auto sink_patience = std::chrono::milliseconds(100);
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

    std::unique_ptr<Signal> signal;
    rt::Locked<TransferState> state;

    void wake() { signal->notify(); }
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
    void resume(std::shared_ptr<Transfer> t) {
        post([t = std::move(t)] {
            if (t->in_multi) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
        });
    }
    void discard(std::shared_ptr<Transfer> t) {
        post([this, t = std::move(t)] {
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

  private:
    void post(std::function<void()> job) {
        jobs_.lock()->queue.push_back(std::move(job));
        curl_multi_wakeup(multi_.get());
    }
    void run();
    // Wakes the consumers whose piece is due; the time the next one will be, if any.
    std::optional<std::chrono::steady_clock::time_point> wake_readers();
    static void finish(Transfer& t, CURLcode code);

    struct Jobs {
        std::vector<std::function<void()>> queue;
        bool stop = false;
    };
    rt::Locked<Jobs> jobs_;
    CurlMulti multi_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // reactor thread only
    std::vector<Transfer*> to_wake_;                             // reactor thread only
    std::thread thread_;
};

// libcurl's header and write callbacks of a transfer (reactor thread); `user` is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);

}  // namespace jorv::core::http::detail
