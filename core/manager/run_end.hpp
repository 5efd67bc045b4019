#pragma once
// A run's end: the download comes to rest in the state its fetch ended in. A completed fetch goes through
// the finishing steps in order (each may fail the finishing), a paused one is stopped, a failed one
// recorded; then the run leaves its slot and the queues are pumped. Its state is the records', which it
// takes through its mediator.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/filename.hpp"
#include "core/manager/events.hpp"
#include "core/manager/record_host.hpp"
#include "core/manager/task_fwd.hpp"
#include "core/model.hpp"
#include "core/settings.hpp"

namespace jorv::core {

class Live;
class PlayHandle;
class Store;
struct FetchOutcome;

// The store question before a finish places a file, whichever engine fetched it: the finish's own record
// is written (a stream stores none while it runs, so a full data disk would otherwise first show at the
// completion), then what the store had to keep; true once all of it is in the database.
bool finish_stored(Store& store, const std::optional<DownloadRecord>& own);

class RunEnd {
  public:
    // What a run's end needs of the manager.
    class Mediator : public RecordHost {
      public:
        virtual void save_download(const DownloadRecord& rec) = 0;
        virtual void clear_segments(std::uint64_t id) = 0;
        // Writes what the store had to keep; true when all of it, the run's last checkpoint too, is in
        // the database.
        virtual bool progress_stored() { return true; }
        // A free name in `folder` beside the file in the way, held for `id` until the record names it.
        virtual util::NameReservations::Reservation claim_unique(const std::filesystem::path& folder,
                                                                 std::string_view name, std::uint64_t id) = 0;
        virtual void emit(CoreEvent event) = 0;
        // Whether the player has a session of the download open.
        virtual bool playing(std::uint64_t id) = 0;
        // The player keeps what it reads from once the run has ended.
        virtual void run_ended(std::uint64_t id, std::shared_ptr<PlayHandle> handle) = 0;
        virtual void begin_when_done(WhenDoneAction action, bool force, std::string label) = 0;
        // The usage statistics: whether they keep a count, and the counts; a completion is counted on
        // the blocking pool, as it writes the statistics' file.
        virtual bool counting() = 0;
        virtual void count_failed(std::string_view category) = 0;
        virtual void count_completed() = 0;
        virtual void pump_queues() = 0;
        // The list shows the end now rather than at the next tick.
        virtual void flush_ended_run() = 0;
    };

    explicit RunEnd(std::unique_ptr<Mediator> mediator);
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

    // Brings download `id` to rest after its run `live` ended with `outcome`.
    AsyncOp<void> finish(std::uint64_t id, std::shared_ptr<Live> live, FetchOutcome outcome);

    // The steps of the end, each saving the record it changes.
    // The run leaves its slot (when it is still the slot's) and the active set; its log stays.
    void detach(std::uint64_t id, const std::shared_ptr<Live>& live);
    void mark_completed(std::uint64_t id, const std::string& name, const std::string& folder,
                        std::uint64_t bytes);
    // A failed or stopped end and the run's leaving its slot, in one step: a start made once the list
    // shows the end finds the slot free, and is not dropped as a start of a download still running.
    // `part_removed`: the run took its part file with it, and with it what was downloaded.
    void detach_failed(std::uint64_t id, const std::shared_ptr<Live>& live, const Failure& text,
                       bool by_queue, bool part_removed = false);
    void detach_stopped(std::uint64_t id, const std::shared_ptr<Live>& live, std::uint64_t downloaded);
    void clear_completion_action(std::uint64_t id);
    void count_failure(std::uint64_t id, const Failure& failure);

    Mediator& mediator() { return *m_; }

  private:
    template <class F>
    void update_record(std::uint64_t id, F&& change);
    // `detach`, with `change` made to the record under the same lock; the record is saved after.
    template <class F>
    void detach_with(std::uint64_t id, const std::shared_ptr<Live>& live, F&& change);

    std::unique_ptr<Mediator> m_;
};

}  // namespace jorv::core
