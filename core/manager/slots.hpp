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
#include "core/texts.hpp"

namespace jorv::core {

class Live;

// The downloads one action started (a selection, a link list, a restart's resume), in their order: its
// members share one progress window between them.
struct StartedTogether {
    std::uint64_t id = 0;
    std::vector<std::uint64_t> members;  // under the records lock
};

// What Inner keeps per download.
struct DownloadSlot {
    DownloadRecord record;
    // Lines kept from the last run. A vector: empty, it holds no memory (most slots never get a line).
    std::vector<std::string> log;
    std::vector<std::optional<Text>> log_texts;  // each line of `log` by its key, when it has one
    std::optional<std::string> run_queue;        // the queue that started the current run
    std::shared_ptr<Live> run;                   // present exactly while a run task exists
    std::shared_ptr<StartedTogether> batch;      // of its latest start, when it started with others
    // Its file or part is being moved: no run starts meanwhile. A start that came waits here (with the
    // queue that asked, if one did) and is made when the move ends.
    bool moving = false;
    std::optional<std::optional<std::string>> start_after_move;
};

// The slot keeps a run's log when it ends, and hands it to the next run.
inline void keep_log(DownloadSlot& slot, std::vector<LogLine> lines) {
    slot.log.clear();
    slot.log_texts.clear();
    for (auto& l : lines) {
        slot.log.push_back(std::move(l.line));
        slot.log_texts.push_back(std::move(l.text));
    }
}

inline std::vector<LogLine> take_log(DownloadSlot& slot) {
    std::vector<LogLine> lines;
    lines.reserve(slot.log.size());
    for (std::size_t i = 0; i < slot.log.size(); ++i)
        lines.push_back({std::move(slot.log[i]),
                         i < slot.log_texts.size() ? std::move(slot.log_texts[i]) : std::nullopt});
    slot.log.clear();
    slot.log_texts.clear();
    return lines;
}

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
