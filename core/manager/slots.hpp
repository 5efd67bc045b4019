#pragma once
// What the engine keeps per download and per queue, under the records lock (records.hpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manager/clock.hpp"
#include "core/model.hpp"

namespace jorv::core {

class Live;

// What Inner keeps per download.
struct DownloadSlot {
    DownloadRecord record;
    // Lines kept from the last run. A vector: empty, it holds no memory (most slots never get a line).
    std::vector<std::string> log;
    std::optional<std::string> run_queue;  // the queue that started the current run
    std::shared_ptr<Live> run;             // present exactly while a run task exists
};

// One queue as the engine holds it.
struct QueueRt {
    Queue queue;
    std::optional<SteadyTime> started_at;
    std::optional<SteadyTime> last_auto_start;
    std::optional<SteadyTime> last_auto_stop;
    std::set<std::uint64_t> held;  // paused by the user during this run
    std::map<std::uint64_t, SteadyTime> sync_checked;
    bool by_schedule = false;
};

}  // namespace jorv::core
