/*
 * Keeps the table of live relay connections with their outgoing queues, and builds the config
 * message for browsers from the settings, the interface language and the pause flag. A connection
 * enters through register_conn, counts as introduced after set_hello and leaves through
 * remove_conn; config pushes and the connected list skip it until its hello is stored. Text goes
 * into a LineQueue, whose waker tells the writer to pop it. The table, the language and every
 * queue have a mutex of their own.
 */
#include "core/relay/hub.hpp"

namespace jorv::core {

bool LineQueue::push(std::string line) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        lines_.push_back(std::move(line));
        // Copied under the lock but called after it is released, so a waker may pop from this
        // queue without deadlocking on the mutex.
        wake = wake_;
    }
    if (wake) wake();
    return true;
}

std::optional<std::string> LineQueue::pop() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void LineQueue::finish() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // The lines stay in place, so a writer has to pop until the queue is empty before it acts
        // on closed().
        closed_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

void LineQueue::close() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        lines_.clear();
        wake = wake_;
    }
    if (wake) wake();
}

bool LineQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LineQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

nlohmann::json IpcHub::extension_config(const Settings& settings) const {
    auto config = settings.extension_config();
    if (auto lang = ui_language()) config["language"] = *lang;
    // Applied last, so a pause overrides the capture setting.
    if (paused.load(std::memory_order_seq_cst)) {
        config["captureEnabled"] = false;
        config["servicePaused"] = true;
    }
    return config;
}

void IpcHub::push_config(const Settings& settings) {
    pushes_.fetch_add(1);
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    auto text = nlohmann::json{{"type", "config"}, {"config", extension_config(settings)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(conn_mutex_);
    for (auto& [id, conn] : connections_) {
        // The waker runs inside this push with conn_mutex_ held, so it must not call back into
        // methods that lock the table.
        if (conn.hello) conn.sender->push(text);
    }
}

std::optional<std::string> IpcHub::ui_language() const {
    std::lock_guard lock(language_mutex_);
    return language_;
}

bool IpcHub::set_ui_language(std::string_view code) {
    std::lock_guard lock(language_mutex_);
    if (language_ && *language_ == code) return false;
    language_ = std::string(code);
    return true;
}

std::vector<ConnInfo> IpcHub::connected() const {
    std::vector<ConnInfo> out;
    std::lock_guard lock(conn_mutex_);
    for (const auto& [id, conn] : connections_) {
        if (conn.hello) out.push_back(*conn.hello);
    }
    return out;
}

std::uint64_t IpcHub::register_conn(std::shared_ptr<LineQueue> sender) {
    auto id = next_id_.fetch_add(1);
    std::lock_guard lock(conn_mutex_);
    connections_.insert_or_assign(id, Conn{std::nullopt, std::move(sender)});
    return id;
}

std::optional<Conn> IpcHub::remove_conn(std::uint64_t id) {
    std::lock_guard lock(conn_mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return std::nullopt;
    auto conn = std::move(it->second);
    connections_.erase(it);
    return conn;
}

bool IpcHub::set_hello(std::uint64_t id, ConnInfo info) {
    std::lock_guard lock(conn_mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return false;
    it->second.hello = std::move(info);
    return true;
}

std::shared_ptr<LineQueue> IpcHub::sender(std::uint64_t id) const {
    std::lock_guard lock(conn_mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return nullptr;
    return it->second.sender;
}

}  // namespace jorv::core
