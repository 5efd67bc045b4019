#pragma once
// The engine object: every download, queue and setting of the running program, and every operation on
// them. One Inner per process, shared by reference counting between the shell and the engine's tasks.
//
// Locks (never two at once unless said): the records lock covers the download slots, the queues'
// run-time state and the change bookkeeping; the settings have a read-write lock of their own and are
// handed out as copies; the quota (in the queue runner), the when-done countdown, the remote status,
// the address refresh, the pending offers and the change flush's activity flag each have their own
// mutex. The records lock is taken before a run's own locks, and after the change flush's one flush at
// a time. The store, the secret store and the file system are used with no lock of this object held.
//
// The pending offers, the queue runner, a run's end, the when-done countdown, the remote status, the
// statistics' tasks, the address refresh, the change flush and the once-a-second chores are classes of
// their own, each reaching the manager through the mediator it declares (concepts.cpp). A caller that
// uses one of them alone takes it from its accessor (a command body from its context): the engine object
// forwards none of their operations, so that a concept costs it one accessor. The records it keeps and
// hands out have headers of their own (slots.hpp, detail.hpp, fetch_outcome.hpp; what the shell hands
// in: options.hpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "core/engine/engine.hpp"
#include "core/filename.hpp"
#include "core/manager/clock.hpp"
#include "core/manager/detail.hpp"
#include "core/manager/events.hpp"
#include "core/manager/pending.hpp"
#include "core/manager/play_link.hpp"
#include "core/manager/relay_link.hpp"
#include "core/manager/remote_status.hpp"
#include "core/manager/settings_cell.hpp"
#include "core/manager/task_count.hpp"
#include "core/manager/task_fwd.hpp"
#include "core/model.hpp"
#include "core/requests.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/stats/stats.hpp"
#include "core/store/orphans.hpp"
#include "core/store/store.hpp"
#include "core/views.hpp"

namespace jorv::core {

class AddressRefresh;
class ChangeFlush;
class Live;
class GrabberCrawl;
class GrabberRuns;
class Housekeeping;
class MediaSeam;
class QueueRunner;
class RunEnd;
class StatsTasks;
struct StartedTogether;
class WhenDoneCountdown;
struct Records;
struct SegmentInfo;
class Limiter;
class Source;
class SegTable;
struct ResumeState;
struct FetchOutcome;
namespace http {
class Clients;
class Client;
}  // namespace http
namespace rt {
class Runtime;
class CancelToken;
}  // namespace rt

// The part of a download's list view that the list's counts read, its status as the view gives it.
struct DownloadTally {
    DownloadStatus status;
    const std::string& category;
    const std::optional<std::string>& queue_id;
    std::uint64_t speed;
};

class Inner : public SecretLookup, public util::PathClaims, public std::enable_shared_from_this<Inner> {
  public:
    struct Parts;  // what construction hands over
    explicit Inner(Parts parts);
    ~Inner() override;
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;

    // ---- settings ---------------------------------------------------------------------------------
    Settings settings() const;
    Settings save_settings(Settings settings);
    // Reads, changes and saves as one step, so that a save made meanwhile is never undone by a stale copy.
    Settings update_settings(const std::function<void(Settings&)>& change);
    void store_settings(Settings settings);
    // Settings from outside the program (a page, a file): refused when they hold more than the program
    // keeps, else saved as save_settings saves them.
    std::expected<Settings, std::string> accept_settings(Settings settings);
    std::expected<Settings, std::string> patch_settings(const nlohmann::json& patch);
    std::expected<void, std::string> export_settings(const std::string& path);
    std::expected<Settings, std::string> import_settings(const std::string& path);
    void set_ui_language(std::string_view code);

    std::optional<std::string> secret(std::string_view key) const override;

    // ---- events -----------------------------------------------------------------------------------
    void emit(CoreEvent event) const;

    // ---- records ----------------------------------------------------------------------------------
    std::vector<DownloadInfo> list() const;
    // The list view of each download in list order, without copying the list: `visit` runs with the
    // records locked and must not call back into the manager. Answers how many were visited.
    std::size_t download_count() const;
    std::size_t each_view(const std::function<void(const DownloadInfo&)>& visit) const;
    // The views of at most `limit` downloads with ids above `after`, in id order; true when more follow.
    bool each_view_after(std::uint64_t after, std::size_t limit,
                         const std::function<void(const DownloadInfo&)>& visit) const;
    // Of each download in list order, what the list's counts read, without building its view: as cheap as
    // the counts are at start-up with a long list. Locked as `each_view`.
    std::size_t each_tally(const std::function<void(const DownloadTally&)>& visit) const;
    std::optional<DownloadRecord> record(std::uint64_t id) const;
    std::optional<DownloadDetail> detail(std::uint64_t id) const;
    // `delete` in the product's terms.
    void delete_downloads(const std::vector<std::uint64_t>& ids, bool delete_files);
    std::size_t delete_completed();
    bool path_taken_by_other(std::optional<std::uint64_t> own_id,
                             const std::filesystem::path& path) const override;
    bool own_part_file(std::optional<std::uint64_t> own_id, const std::filesystem::path& part) const override;
    bool path_is_free(std::uint64_t id, const std::filesystem::path& path) const;

    // ---- runs -------------------------------------------------------------------------------------
    // The id the next added download gets.
    std::uint64_t next_id() const;

    // Refused, like every add, while the service lock holds; a download that cannot run is left alone.
    // The ids of one action: more than one start as one batch.
    std::expected<void, Failure> start(const std::vector<std::uint64_t>& ids);
    void launch(std::uint64_t id, std::optional<std::string> queue,
                std::shared_ptr<StartedTogether> batch = nullptr);
    // The downloads started with `id` by its latest start's action, in their order (empty: it started alone).
    std::vector<std::uint64_t> batch_of(std::uint64_t id) const;
    void pause(const std::vector<std::uint64_t>& ids);
    AsyncOp<bool> wait_stopped(std::uint64_t id);
    void stop_all();
    void shutdown();
    std::expected<void, Failure> resume_all();
    std::size_t active_count() const;
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    std::expected<http::Client, std::string> client_for(const Settings& settings);
    std::optional<std::pair<std::string, std::optional<std::string>>> credentials_for(
        const DownloadRecord& rec) const;
    std::expected<std::shared_ptr<Source>, std::string> build_source(const DownloadRecord& rec,
                                                                     const Settings& settings);
    std::optional<ResumeState> resume_point(const DownloadRecord& rec);

    // ---- queues -----------------------------------------------------------------------------------
    // Refused, like every add, while the service lock holds. The rest of the queues' operations are the
    // queue runner's own (queues()).
    std::expected<void, Failure> start_queue(const std::string& id);

    // ---- restart and remote status ----------------------------------------------------------------
    void shutdown_for_restart();
    void resume_after_restart();
    ResumeList resume_list(const ResumeList& list, std::string_view label);
    ResumeList load_resume_list(std::string_view key);
    void resume_running_queues();
    void spawn_status_resume();
    bool service_locked() const;
    // The one refusal of new work (adds, starts, grabber runs) while the service lock holds.
    std::expected<void, Failure> admit_work() const;

    // ---- leftover part files ----------------------------------------------------------------------
    std::vector<orphans::Found> orphan_candidates();
    std::vector<OrphanPart> find_orphan_parts();
    std::size_t delete_orphan_parts(const std::vector<std::string>& paths);

    // ---- adding downloads -------------------------------------------------------------------------
    // Offers and link lists that wait for a window are pending()'s.
    std::optional<std::uint64_t> find_by_url(std::string_view text) const;
    std::expected<std::uint64_t, Failure> add(AddRequest request);

    // ---- site grabber (grabber_task.cpp) ----------------------------------------------------------
    // The runs once started are grabber_runs()'.
    std::expected<std::uint64_t, Failure> grabber_start(const GrabberProject& project);

    // ---- link-list files (import_ops.cpp) ----------------------------------------------------------
    // Writes the chosen downloads (all when `ids` is empty) as "txt", "ef2" or "json"; their number.
    std::expected<std::uint64_t, std::string> export_list(const std::string& path, std::string_view format,
                                                          const std::vector<std::uint64_t>& ids);
    // One list file into a new link list; the first file error when nothing was found.
    std::expected<ListImport, std::string> import_list(const std::string& path);
    ImportResult import_link_files(const std::vector<std::string>& paths);
    // The files of one dropped-files bundle; "the dropped files did not arrive intact" when it is malformed.
    std::expected<ImportResult, std::string> import_dropped_files(std::string_view body);

    // What an address leads to, before anything is added. `depth` counts nested probes.
    AsyncOp<std::expected<ProbeResult, std::string>> probe_remote(ProbeRequest request, int depth = 0);
    // The same for a pending offer with everything it carries, answered as the offer would be added.
    AsyncOp<std::expected<ProbeResult, std::string>> probe_pending(std::uint64_t id);

    // ---- changing a download ----------------------------------------------------------------------
    // A finished file is put over a file at its new path only with `replace_file` (the user confirmed
    // replacing it); otherwise, as for a part, the path must be free.
    std::expected<DownloadInfo, Failure> update(std::uint64_t id, DownloadPatch patch,
                                                bool replace_file = false);
    std::expected<DownloadInfo, Failure> move_download(std::uint64_t id, std::string_view path,
                                                       bool replace_file = false);
    bool reset_for_redownload(std::uint64_t id);
    // Settles the moves a kill interrupted; before any run starts.
    void finish_interrupted_moves();
    void end_move(std::uint64_t id);
    // Gives the download the name a transfer service told and locks it; false when the id is unknown.
    bool set_name_locked(std::uint64_t id, const std::string& name);
    // A media download's output name and its work folder, kept so that a later run resumes there.
    void set_file_name_and_temp(std::uint64_t id, const std::string& name, const std::string& temp);
    // Stops the download, drops its file and pieces and starts it from nothing.
    AsyncOp<std::expected<void, Failure>> redownload(std::uint64_t id);

    // ---- hooks filled by later work ---------------------------------------------------------------
    AsyncOp<void> sync_check(std::uint64_t id);
    // Expired offers and lists, and all but the newest grabber runs (grabber_task.cpp).
    void prune_pending();

    // ---- playing while downloading ----------------------------------------------------------------
    std::expected<void, std::string> play_open(std::uint64_t id) { return play_->open_session(*this, id); }
    void play_close(std::uint64_t id) { play_->close_session(*this, id); }
    using PlaySnapshot = core::PlaySnapshot;
    using PlayRun = core::PlayRun;
    std::optional<PlaySnapshot> play_snapshot(std::uint64_t id) const;
    // The download's run; none while it has none.
    std::shared_ptr<Live> run_of(std::uint64_t id) const;
    // The downloads marked to play while downloading that have a run.
    std::vector<PlayRun> play_order_runs() const;
    // Marks the download to play while downloading and saves it; false when the id is unknown.
    bool set_play_order(std::uint64_t id);

    // ---- browser integration (the relay's, given at construction) ----------------------------------
    const std::optional<std::filesystem::path>& exe_path() const { return exe_path_; }
    // The native-messaging host program given at construction.
    const std::optional<std::filesystem::path>& host_program() const { return host_program_; }
    // The application's unpacked extensions, given at construction.
    const std::optional<std::filesystem::path>& app_extension_dir() const { return extension_dir_; }

    // ---- parts ------------------------------------------------------------------------------------
    Store& store() const { return *store_; }
    SecretStore& secrets() const { return *secrets_; }
    http::Clients& clients() const { return *clients_; }
    Limiter& limiter() const { return *limiter_; }
    // Where the runs' checkpoints are gathered, to be saved together.
    const std::shared_ptr<CheckpointLane>& checkpoint_lane() const { return checkpoint_lane_; }
    Stats& stats() const { return *stats_; }
    RelayLink& relay() const { return *relay_; }
    PlayLink& play() const { return *play_; }
    TimeSource& time() const { return *time_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::string& version() const { return version_; }
    MediaSeam* media() const { return media_.get(); }
    // The ffmpeg to run: the settings' path when set, else the one shipped with the program, else the
    // usual search; none when there is none.
    std::optional<std::filesystem::path> ffmpeg_path(const Settings& settings) const;
    util::NameReservations& names() { return names_; }

    // ---- the concepts composed here, for callers that use one of them alone -------------------------
    Pending& pending() { return pending_; }
    // The queues' operations, the pump and the data quota (bytes received are counted here).
    QueueRunner& queues() const { return *queues_; }
    GrabberRuns& grabber_runs() const { return *grabber_; }
    WhenDoneCountdown& when_done() const { return *when_done_; }
    RemoteStatus& remote_status() const { return *remote_; }
    AddressRefresh& address_refresh() const { return *refresh_; }
    // The list's changes: a run's end goes out at once through flush_ended_run().
    ChangeFlush& change_flush() const { return *flush_; }
    StatsTasks& stats_tasks() const { return *stats_tasks_; }

    // Ends the loops, cancels every run, waits until every task of the engine ended and lets the lock
    // file go. Called from outside the runtime's threads.
    void close();

    // Internal: run on the runtime's executor, counted until they end.
    void spawn_task(AsyncOp<void> task);
    std::shared_ptr<rt::Runtime> runtime() const { return runtime_; }
    const rt::CancelToken& closing() const;

    // Used by the run, host and concept code of this module.
    using Records = core::Records;
    Records& records() const { return *records_; }
    void start_loops();
    void start_backup_thread();
    // When the database file is gone from the data folder (the folder removed, say): the folder made
    // again, the lock taken again on its new lock file, and the whole list written into a new store there.
    // Then the kept writes are tried there; `Kept` when some still fail, so that the list is not called
    // saved while changes are only in memory. Blocking.
    enum class Replaced { Nothing, Saved, Kept };
    std::expected<Replaced, std::string> replace_lost_store();

  private:
    // The one check of a changed name or folder, for every kind of download: the new path held for `id`,
    // or none when a file or another download uses it.
    std::optional<util::NameReservations::Reservation> claim_new_place(std::uint64_t id,
                                                                       const std::filesystem::path& target,
                                                                       bool replace_file);
    AsyncOp<void> run_download(std::uint64_t id, std::shared_ptr<Live> live);
    AsyncOp<FetchOutcome> fetch_with_fallback(std::uint64_t id, std::shared_ptr<Live> live);
    AsyncOp<void> status_resume(ResumeList list);
    // One action's batch for `count` starts: none for a single one.
    std::shared_ptr<StartedTogether> together(std::size_t count);
    std::expected<void, Failure> start_in(const std::vector<std::uint64_t>& ids,
                                          const std::shared_ptr<StartedTogether>& batch);

    std::filesystem::path data_dir_;
    std::string version_;
    std::optional<std::filesystem::path> host_program_, extension_dir_, exe_path_;
    common::fs::Fd lock_fd_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<SecretStore> secrets_;
    EventSender events_;
    std::unique_ptr<http::Clients> clients_;
    std::shared_ptr<PlayLink> play_;
    std::shared_ptr<RelayLink> relay_;
    std::shared_ptr<MediaSeam> media_;
    std::unique_ptr<Stats> stats_;
    std::shared_ptr<TimeSource> time_;
    std::shared_ptr<rt::Runtime> runtime_;
    std::unique_ptr<rt::CancelToken> closing_;

    SettingsCell settings_;
    Settings save_settings_held(Settings s);                                // settings_.saves() held
    std::expected<Settings, std::string> accept_settings_held(Settings s);  // settings_.saves() held

    std::unique_ptr<Records> records_;
    std::unique_ptr<Limiter> limiter_;

    // Before the concepts: the when-done countdown's side holds it.
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::uint64_t> batches_{0};

    // The concepts composed here; each has its own lock (see the top of this file).
    std::unique_ptr<QueueRunner> queues_;
    std::unique_ptr<RunEnd> run_end_;
    std::unique_ptr<WhenDoneCountdown> when_done_;
    std::unique_ptr<RemoteStatus> remote_;
    std::unique_ptr<StatsTasks> stats_tasks_;
    std::unique_ptr<AddressRefresh> refresh_;
    std::unique_ptr<ChangeFlush> flush_;
    std::unique_ptr<Housekeeping> housekeeping_;

    util::NameReservations names_;

    // The offers and lists kept for the file-info window.
    Pending pending_;

    std::unique_ptr<GrabberRuns> grabber_;
    std::shared_ptr<GrabberCrawl> grabber_crawl_;

    TaskCount tasks_;
    std::shared_ptr<CheckpointLane> checkpoint_lane_ = CheckpointLane::create();
    std::atomic<bool> closed_{false};
    // Holds the store while it backs it up; joined by close() and, failing that, first of all members.
    std::jthread backup_;

    friend class Host;
    friend struct ManagerBuild;
};

}  // namespace jorv::core
