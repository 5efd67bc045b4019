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

#include "core/manager/relay_link.hpp"
#include "core/settings.hpp"
#include "core/views.hpp"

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

// What a browser said in its hello: the integration status lists it as it is.
using ConnInfo = ConnectionStatus;

struct Conn {
    std::optional<ConnInfo> hello;
    std::shared_ptr<LineQueue> sender;
};

// The engine's relay: the manager reaches it as its RelayLink.
class IpcHub final : public RelayLink {
  public:
    // True while the service lock is on.
    std::atomic<bool> paused{false};

    // Starts the relay server (core/relay/ipc.hpp) as a task of the engine.
    void serve(std::shared_ptr<Inner> inner) override;
    nlohmann::json extension_config(const Settings& settings) const;
    // Sends {"type":"config",...} to every connection that said hello.
    void push_config(const Settings& settings) override;
    std::optional<std::string> ui_language() const;
    // True when the stored code changed.
    bool set_ui_language(std::string_view code) override;
    void set_paused(bool on) override { paused.store(on, std::memory_order_release); }
    std::vector<ConnInfo> connected() const override;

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
