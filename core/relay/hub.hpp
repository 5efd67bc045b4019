#pragma once
// The engine's registry of browser relay connections and the capture configuration they are told.
// Free of asio: the connections' writers wait on their queues through a wake-up callback.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"

namespace jorv::core {

// The unbounded outgoing queue of one connection: texts without their line feed, in order. Any thread
// may push; one writer pops. Once closed it refuses new texts and drops the ones it held.
class LineQueue {
  public:
    // False once the queue is closed (the writer stopped or the connection ended).
    bool push(std::string line);
    std::optional<std::string> pop();
    void close();
    // Takes no more lines; those queued still go out.
    void finish();
    bool closed() const;
    // Called (without the queue's lock) after every push and on close.
    void set_waker(std::function<void()> wake);

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    bool closed_ = false;
    std::function<void()> wake_;
};

// What a browser said in its hello.
struct ConnInfo {
    std::string browser;
    std::string version;
    std::string ext_version;
    std::int64_t since = 0;

    bool operator==(const ConnInfo&) const = default;
};

struct Conn {
    std::optional<ConnInfo> hello;
    std::shared_ptr<LineQueue> sender;
};

class IpcHub {
  public:
    // True while the service lock is on.
    std::atomic<bool> paused{false};

    nlohmann::json extension_config(const Settings& settings) const;
    // Sends {"type":"config",...} to every connection that said hello.
    void push_config(const Settings& settings);
    std::optional<std::string> ui_language() const;
    // True when the stored code changed.
    bool set_ui_language(std::string_view code);
    std::vector<ConnInfo> connected() const;

    std::uint64_t register_conn(std::shared_ptr<LineQueue> sender);
    std::optional<Conn> remove_conn(std::uint64_t id);
    // False when the connection is no longer registered.
    bool set_hello(std::uint64_t id, ConnInfo info);
    std::shared_ptr<LineQueue> sender(std::uint64_t id) const;

    // Pushes made so far (whether or not anyone was connected).
    std::uint64_t pushes() const { return pushes_.load(); }

  private:
    mutable std::mutex language_mutex_;
    std::optional<std::string> language_;
    mutable std::mutex conn_mutex_;
    std::map<std::uint64_t, Conn> connections_;
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::uint64_t> pushes_{0};
};

}  // namespace jorv::core
