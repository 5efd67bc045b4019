#pragma once
// Downloads one action started (a selection resumed, a restart's resume, a link list) share one progress
// window: twenty windows would bury the main window and cost a page each. It opens for the first of them
// and, when that one ends or goes, passes to the next still running, so the window stays while any of
// them runs. A start of its own (a script's, a second click's) is no member: it opens its own window.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace jorv::app {

class StartBatch {
  public:
    // `batch`: the action's number from the engine, 0 for a download started alone. Whether this start,
    // one that may show its progress window, opens it.
    bool opens_window(std::uint64_t id, std::uint64_t batch);

    // `id` ended or was deleted: the member whose window its batch's window passes to, the first after it
    // (then from the start) for which `running` holds; none when its window was not the batch's.
    std::optional<std::uint64_t> pass_on(std::uint64_t id, const std::function<bool(std::uint64_t)>& running);

  private:
    struct Batch {
        std::uint64_t shown = 0;
        std::vector<std::uint64_t> members;
    };
    std::map<std::uint64_t, Batch> batches_;
};

}  // namespace jorv::app
