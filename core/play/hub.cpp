/*
 * Looks up and changes per-download playback state under a lock held for that one step, so the
 * lookups return copies. A session begins with open and ends with take; a remux run or play handle
 * attaches to an existing session and is let go when there is none. What gets replaced is swapped
 * out under the lock and released after it.
 */
#include "core/play/hub.hpp"

#include <filesystem>
#include <system_error>

#include "core/engine/play.hpp"
#include "core/play/remux_run.hpp"
#include "core/util.hpp"

namespace jorv::core {

RemuxRun::~RemuxRun() {
    for (const auto& [stream, path] : subtitle_files) {
        // A file already gone or not removable is ignored: the error goes into ec, since a
        // destructor must not throw.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

PlayHub::PlayHub() : token_(util::random_token(24).value_or(std::string())) {}

rt::CancelToken PlayHub::closed_token(std::uint64_t id) const {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.close;
    // Without a session the caller gets a new token that no session's closing is tied to.
    return rt::CancelToken();
}

bool PlayHub::is_open(std::uint64_t id) const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.contains(id);
}

std::shared_ptr<RemuxRun> PlayHub::remux_of(std::uint64_t id) const {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.remux;
    return nullptr;
}

void PlayHub::set_remux(std::uint64_t id, std::shared_ptr<RemuxRun> run) {
    std::shared_ptr<RemuxRun> old;
    {
        std::lock_guard lock(sessions_mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            old = std::exchange(it->second.remux, std::move(run));
        } else {
            old = std::move(run);  // a run never outlives its session
        }
    }
    // Cancelling comes after the lock is released. With no session, old is the new run itself, so
    // its pump is told to stop.
    if (old) old->cancel.cancel();
}

void PlayHub::update_handle(std::uint64_t id, std::shared_ptr<PlayHandle> handle) {
    std::shared_ptr<PlayHandle> old;
    {
        std::lock_guard lock(sessions_mutex_);
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            old = std::exchange(it->second.handle, std::move(handle));
        } else {
            old = std::move(handle);
        }
    }
}

std::shared_ptr<PlayHandle> PlayHub::session_handle(std::uint64_t id) const {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second.handle;
    return nullptr;
}

std::string PlayHub::secret(std::uint64_t id) {
    if (token_.empty()) return {};
    std::lock_guard lock(grants_mutex_);
    auto& grant = grants_[id];
    // A failed draw leaves the secret empty, so the next call tries again; until then secret_of
    // reports none.
    if (grant.secret.empty()) grant.secret = util::random_token(24).value_or(std::string());
    return grant.secret;
}

std::optional<std::string> PlayHub::secret_of(std::uint64_t id) const {
    std::lock_guard lock(grants_mutex_);
    if (auto it = grants_.find(id); it != grants_.end() && !it->second.secret.empty())
        return it->second.secret;
    return std::nullopt;
}

void PlayHub::hand_out(std::uint64_t id) {
    std::lock_guard lock(grants_mutex_);
    grants_[id].handed_out = true;
}

bool PlayHub::serves(std::uint64_t id) const {
    {
        std::lock_guard lock(grants_mutex_);
        if (auto it = grants_.find(id); it != grants_.end() && it->second.handed_out) return true;
    }
    // The grants lock is already released when is_open takes the sessions lock.
    return is_open(id);
}

bool PlayHub::open(std::uint64_t id) {
    std::lock_guard lock(sessions_mutex_);
    return sessions_.try_emplace(id).second;
}

std::optional<Session> PlayHub::take(std::uint64_t id) {
    std::lock_guard lock(sessions_mutex_);
    auto node = sessions_.extract(id);
    if (node.empty()) return std::nullopt;
    // The close token and the remux are handed over uncancelled; ending them is up to the caller.
    return std::move(node.mapped());
}

std::optional<std::uint16_t> PlayHub::server_port() const {
    std::lock_guard lock(server_mutex_);
    return port_;
}

std::optional<std::uint16_t> PlayHub::start_server(
    const std::function<std::optional<std::uint16_t>()>& start) {
    std::lock_guard lock(server_mutex_);
    // start runs with server_mutex_ held, so it must not call server_port or start_server, which
    // would lock the same mutex again.
    if (!port_ && !token_.empty()) port_ = start();
    return port_;
}

}  // namespace jorv::core
