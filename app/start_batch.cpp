/*
 * Tracks which download's progress window stands for each batch. opens_window records members in
 * start order; pass_on moves the window along that order and forgets the batch once no other
 * member runs.
 */
#include "app/start_batch.hpp"

#include <algorithm>

namespace jorv::app {

bool StartBatch::opens_window(std::uint64_t id, std::uint64_t batch) {
    if (batch == 0) return true;
    auto [it, first] = batches_.try_emplace(batch, Batch{id, {}});
    it->second.members.push_back(id);
    return first;
}

std::optional<std::uint64_t> StartBatch::pass_on(std::uint64_t id,
                                                 const std::function<bool(std::uint64_t)>& running) {
    auto it =
        std::find_if(batches_.begin(), batches_.end(), [id](const auto& b) { return b.second.shown == id; });
    if (it == batches_.end()) return std::nullopt;
    const auto& members = it->second.members;
    auto at = std::find(members.begin(), members.end(), id);
    auto offset = at == members.end() ? 0 : at - members.begin();
    // With members 5, 6, 7 and 6 ending, this tries 7, then 5, then 6 itself, which is skipped.
    for (std::size_t i = 1; i <= members.size(); ++i) {
        auto next = members[(offset + i) % members.size()];
        if (next != id && running(next)) {
            it->second.shown = next;
            return next;
        }
    }
    batches_.erase(it);
    return std::nullopt;
}

}  // namespace jorv::app
