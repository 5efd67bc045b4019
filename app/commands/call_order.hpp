#pragma once
// Calls that act on the same downloads take effect in the order they came, however each runs: a rename
// handed to the blocking pool and a start answered inline, sent one after the other, rename first. A call
// waits only for earlier unanswered calls that name one of its downloads; others run at once.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jorv::app::commands {

class CallOrder {
  public:
    // Runs `later` work off the stack of the call whose answer let it go.
    explicit CallOrder(std::function<void(std::function<void()>)> later) : later_(std::move(later)) {}

    // The downloads a call of `command` acts on, read from its arguments; none for a command whose order
    // does not matter, or whose arguments are unreadable (it fails at once, as it would have).
    static std::optional<std::vector<std::uint64_t>> downloads_of(std::string_view command,
                                                                  const nlohmann::json& args);

    // `run` with the call's ticket: now when no earlier call in the order shares a download with it, else
    // once the last of those has left. `leave(ticket)` when the call is answered.
    void enter(std::vector<std::uint64_t> downloads, std::function<void(std::uint64_t)> run);
    void leave(std::uint64_t ticket);

  private:
    struct Call {
        std::uint64_t ticket;
        std::vector<std::uint64_t> downloads;
        std::function<void(std::uint64_t)> run;  // empty once started
    };
    // With the lock held: whether an earlier call than `end` shares a download with `downloads`.
    bool waits(const std::vector<std::uint64_t>& downloads, std::deque<Call>::const_iterator end) const;

    std::function<void(std::function<void()>)> later_;
    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::deque<Call> calls_;  // in the order they came, until answered
};

}  // namespace jorv::app::commands
