/*
 * Holds a call back until the earlier calls on its downloads are answered. enter files each call
 * under a rising ticket and runs it or parks its function; leave removes an answered call and
 * releases those it held up. calls_ keeps arrival order, and a null run marks a call that has
 * started. Every ticket has to be left, or later calls sharing a download wait forever.
 */
#include "app/commands/call_order.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace jorv::app::commands {

namespace {

// The commands that change a download, and the key naming it ("id") or them ("ids").
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kActing{{
    {"start_downloads", "ids"},
    {"pause_downloads", "ids"},
    {"delete_downloads", "ids"},
    {"set_queue", "ids"},
    {"refresh_address", "id"},
    {"move_download", "id"},
    {"update_download", "id"},
    {"redownload", "id"},
}};

}  // namespace

// {"id":7} gives {7} and {"ids":[3,7]} gives {3,7}. An empty list is still a result, but shares
// nothing and so never waits. One element that is not an unsigned integer, such as -1, takes the
// whole call out of the order.
std::optional<std::vector<std::uint64_t>> CallOrder::downloads_of(std::string_view command,
                                                                  const nlohmann::json& args) {
    auto it = std::find_if(kActing.begin(), kActing.end(), [&](const auto& e) { return e.first == command; });
    if (it == kActing.end() || !args.is_object()) return std::nullopt;
    auto value = args.find(it->second);
    if (value == args.end()) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& v : value->is_array() ? *value : nlohmann::json::array({*value})) {
        if (!v.is_number_unsigned()) return std::nullopt;
        out.push_back(v.get<std::uint64_t>());
    }
    return out;
}

namespace {
// Both sorted: one walk, so that two calls on a whole list of downloads stay cheap.
bool share(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // For {1,4,9} and {4,5}, 1 is skipped as the smaller, then 4 meets 4. Unsorted input could
    // step past a match.
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end();) {
        if (*i == *j) return true;
        if (*i < *j)
            ++i;
        else
            ++j;
    }
    return false;
}
}  // namespace

// Parked calls count as well as started ones, so a call cannot overtake an earlier one that is
// itself waiting.
bool CallOrder::waits(const std::vector<std::uint64_t>& downloads,
                      std::deque<Call>::const_iterator end) const {
    return std::any_of(calls_.cbegin(), end,
                       [&](const Call& earlier) { return share(downloads, earlier.downloads); });
}

void CallOrder::enter(std::vector<std::uint64_t> downloads, std::function<void(std::uint64_t)> run) {
    std::sort(downloads.begin(), downloads.end());
    std::uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = next_++;
        if (waits(downloads, calls_.cend())) {
            calls_.push_back(Call{ticket, std::move(downloads), std::move(run)});
            return;
        }
        calls_.push_back(Call{ticket, std::move(downloads), nullptr});
    }
    // Runs after the lock is released, because an inline call may answer at once and come back
    // through leave, which takes the same mutex.
    run(ticket);
}

void CallOrder::leave(std::uint64_t ticket) {
    std::vector<std::function<void()>> go;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(calls_, [ticket](const Call& c) { return c.ticket == ticket; });
        for (auto it = calls_.begin(); it != calls_.end(); ++it) {
            if (!it->run || waits(it->downloads, it)) continue;
            // Emptying run marks the call as started, so a later leave cannot start it twice. With
            // calls 1 {7}, 2 {7,8} and 3 {8}, leaving 1 releases 2, while 3 still waits for 2.
            go.push_back([run = std::exchange(it->run, nullptr), t = it->ticket] { run(t); });
        }
    }
    for (auto& g : go) later_(std::move(g));
}

}  // namespace jorv::app::commands
