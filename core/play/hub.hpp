#pragma once
// The engine-wide playback registry: which downloads have an open player (a session), the state of the
// ready-to-play check, the player server's port, the secret each download's addresses carry and whether
// an outside player was given them, and the remux run counter. The maps have separate mutexes, never
// held together. The program installs it in the manager, which reaches it as its PlayLink.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/manager/play_link.hpp"
#include "core/rt.hpp"

namespace jorv::core {

class PlayHandle;
struct RemuxRun;

struct Session {
    rt::CancelToken close;
    std::shared_ptr<PlayHandle> handle;
    std::shared_ptr<RemuxRun> remux;
};

// The ready-to-play check's state of one download; entries are never removed.
struct ReadyCheck {
    struct Unexamined {};
    struct NoIndex {};
    std::optional<double> duration;
    std::variant<Unexamined, NoIndex, std::uint64_t> index;  // the offset where the movie index lies
    std::uint64_t probed_at = 0;
    bool announced = false;
    bool probing = false;
};

class PlayHub final : public PlayLink {
  public:
    PlayHub();

    // 48 hexadecimal digits; empty when no randomness could be had (then the HTTP server never starts).
    const std::string& token() const { return token_; }

    // The secret of one download's server addresses, made at its first use: an address opens only the
    // download it was made for. Empty when no randomness could be had.
    std::string secret(std::uint64_t id);
    std::optional<std::string> secret_of(std::uint64_t id) const;
    // The download's addresses went to an outside player, which keeps reading without a session.
    void hand_out(std::uint64_t id);
    // A session is open on the download, or its addresses went to an outside player.
    bool serves(std::uint64_t id) const;

    rt::CancelToken closed_token(std::uint64_t id) const;
    bool is_open(std::uint64_t id) const override;
    std::shared_ptr<RemuxRun> remux_of(std::uint64_t id) const;
    void set_remux(std::uint64_t id, std::shared_ptr<RemuxRun> run);
    void update_handle(std::uint64_t id, std::shared_ptr<PlayHandle> handle) override;
    std::shared_ptr<PlayHandle> session_handle(std::uint64_t id) const;

    // Opens a session unless one exists; true when it made one.
    bool open(std::uint64_t id);
    // Removes the session; none when there was none.
    std::optional<Session> take(std::uint64_t id);

    // What the manager asks of the player (sessions.cpp, ready_check.cpp).
    std::expected<void, std::string> open_session(Inner& inner, std::uint64_t id) override;
    void close_session(Inner& inner, std::uint64_t id) override;
    void ready_tick(Inner& inner) override;

    // Runs f on the download's ReadyCheck (made with its initial values when missing) under the mutex.
    template <class F>
    auto with_ready(std::uint64_t id, F&& f) {
        std::lock_guard lock(ready_mutex_);
        return f(ready_[id]);
    }

    std::uint64_t next_run() { return next_run_.fetch_add(1) + 1; }

    // The server's port once started. start: binds and returns the port, or none; it runs at most once
    // at a time, and again after a failure.
    std::optional<std::uint16_t> server_port() const;
    std::optional<std::uint16_t> start_server(const std::function<std::optional<std::uint16_t>()>& start);

  private:
    std::string token_;
    mutable std::mutex sessions_mutex_;
    std::unordered_map<std::uint64_t, Session> sessions_;
    std::mutex ready_mutex_;
    std::unordered_map<std::uint64_t, ReadyCheck> ready_;
    struct Grant {
        std::string secret;
        bool handed_out = false;
    };
    mutable std::mutex grants_mutex_;
    std::unordered_map<std::uint64_t, Grant> grants_;
    std::atomic<std::uint64_t> next_run_{0};
    mutable std::mutex server_mutex_;
    std::optional<std::uint16_t> port_;
};

namespace play {

// The player the manager was given; throws std::bad_cast when it was given none.
PlayHub& hub(const Inner& inner);
// The handle of the download's running run, else the one its session kept from the last run.
std::shared_ptr<PlayHandle> play_handle(const Inner& inner, std::uint64_t id);

}  // namespace play

}  // namespace jorv::core
