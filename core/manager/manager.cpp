// Construction of the engine object, its change flush and timer loops, and closing it again.
#include "core/manager/manager.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/manager/grabber_runs.hpp"
#include "core/manager/records.hpp"
#include "core/proc/proc.hpp"
#include "core/run_knobs.hpp"

namespace jorv::core {

spdlog::logger& manager_log() {
    return common::log::get("manager");
}

namespace {

// Without a relay nobody is connected, so there is nobody to tell.
class NoRelay final : public RelayLink {
  public:
    void serve(std::shared_ptr<Inner>) override {}
    void push_config(const Settings&) override {}
    bool set_ui_language(std::string_view) override { return false; }
    void set_paused(bool) override {}
    std::vector<ConnectionStatus> connected() const override { return {}; }
};

// Without a player no session ever opens and nothing is announced as ready to play.
class NoPlayer final : public PlayLink {
  public:
    std::expected<void, std::string> open_session(Inner&, std::uint64_t) override {
        return std::unexpected("no player");
    }
    void close_session(Inner&, std::uint64_t) override {}
    bool is_open(std::uint64_t) const override { return false; }
    void update_handle(std::uint64_t, std::shared_ptr<PlayHandle>) override {}
    void ready_tick(Inner&) override {}
};

std::int64_t ms_since(SteadyTime start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// The folder and its missing parents, the folder itself readable by the user only.
std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (int err = common::fs::make_private_dir(dir))
        return std::unexpected(std::string("cannot create ") + dir.string() + ": " +
                               common::fs::error_text(err));
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::unexpected(std::string("cannot create ") + dir.string() + ": not a folder");
    }
    return {};
}

// The engine's exclusive lock on `jorv.lock` in `dir`; no descriptor when the lock is refused for another
// reason than another process holding it (logged: the engine goes on without it).
std::expected<common::fs::Fd, ManagerError> take_data_lock(const std::filesystem::path& dir) {
    auto path = dir / "jorv.lock";
    common::fs::Fd fd = common::fs::open_private(path, O_WRONLY | O_CREAT);
    if (!fd) {
        return std::unexpected(ManagerError{
            ManagerError::Kind::Io, "cannot open " + path.string() + ": " + common::fs::error_text(errno)});
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        fd.reset();
        if (err == EWOULDBLOCK)
            return std::unexpected(
                ManagerError{ManagerError::Kind::AlreadyRunning, std::string(kAlreadyRunningText)});
        manager_log().warn("cannot lock the data folder: {}", common::fs::error_text(err));
    }
    return fd;
}

// Whether `fd` is the file at `path` still.
bool same_file(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat there {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
           held.st_ino == there.st_ino;
}

}  // namespace

std::string path_text(const std::filesystem::path& p) {
    return common::utf8::lossy(p.native());
}

// The same text as path_text(dir / name) without building a path: the list view makes one per download.
std::string joined_path_text(std::string_view dir, std::string_view name) {
    if (dir.empty() || name.starts_with('/')) return common::utf8::lossy(name);
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    common::utf8::append_lossy(out, dir);
    if (!dir.ends_with('/')) out += '/';
    common::utf8::append_lossy(out, name);
    return out;
}

std::uint64_t limiter_rate_of(const Settings& s) {
    if (!s.speed_limit_enabled) return 0;
    return knobs::rate_of_kb(s.speed_limit);
}

Task<bool> sleep_for(TimeSource& time, std::chrono::steady_clock::duration d, rt::CancelToken token) {
    auto ex = co_await asio::this_coro::executor;
    // A bell: a jump, the token and the timer each ring it, and the loop looks at the clock again.
    auto wake = std::make_shared<rt::Signal>(ex);
    auto poke = [wake] { wake->notify(); };
    auto jump_id = time.on_jump(poke);
    auto cancel_reg = token.on_cancel(poke);
    asio::steady_timer timer(ex);
    auto deadline = time.steady_now() + d;
    bool done = false;
    while (!done) {
        if (token.cancelled()) break;
        auto now = time.steady_now();
        if (now >= deadline) {
            done = true;
            break;
        }
        timer.expires_after(deadline - now);
        auto fired = [wake](std::error_code ec) {
            if (!ec) wake->notify();
        };
        timer.async_wait(fired);
        co_await wake->wait();
        timer.cancel();
    }
    time.drop_jump(jump_id);
    co_return done;
}

// ---- construction -----------------------------------------------------------------------------------

Manager& Manager::operator=(Manager&& o) noexcept {
    if (this != &o) {
        close();
        inner_ = std::move(o.inner_);
        events_ = std::move(o.events_);
    }
    return *this;
}

Manager::~Manager() {
    close();
}

void Manager::close() {
    if (!inner_) return;
    inner_->close();
    inner_.reset();
}

// The stored downloads as they are loaded: each record straight into its slot, in id order, so every insert
// lands at the map's end.
struct LoadedSlots {
    std::map<std::uint64_t, DownloadSlot> slots;
    std::uint64_t largest = 0;

    void take(DownloadRecord&& rec) {
        switch (rec.status) {
            case DownloadStatus::Queued:
            case DownloadStatus::Connecting:
            case DownloadStatus::Downloading:
            case DownloadStatus::Processing:
                rec.status = DownloadStatus::Stopped;
                break;
            default:
                break;
        }
        largest = std::max(largest, rec.id);
        auto id = rec.id;
        slots.try_emplace(slots.end(), id)->second.record = std::move(rec);
    }
};

struct ManagerOpening::State {
    ManagerOptions options;
    SteadyTime started;
    std::shared_ptr<rt::Runtime> runtime;
    common::fs::Fd lock_fd;
    // Filled beside the store's check; before the store, so that it outlives the store's read into it.
    LoadedSlots read_beside;
    std::shared_ptr<Store> store;
    Settings settings;
    bool used_before = false;

    ~State() {
        // Whoever else holds the store, its read into `read_beside` ends here.
        if (store) store->drop_read_beside();
    }
};

ManagerOpening::ManagerOpening(std::unique_ptr<State> state) : state_(std::move(state)) {}
ManagerOpening::ManagerOpening(ManagerOpening&&) noexcept = default;
ManagerOpening& ManagerOpening::operator=(ManagerOpening&&) noexcept = default;
ManagerOpening::~ManagerOpening() = default;

const Settings& ManagerOpening::settings() const {
    return state_->settings;
}

const std::shared_ptr<Store>& ManagerOpening::store() const {
    return state_->store;
}

std::expected<Manager, ManagerError> Manager::create(ManagerOptions options) {
    auto opening = open(std::move(options));
    if (!opening) return std::unexpected(std::move(opening.error()));
    return load(std::move(*opening));
}

std::expected<ManagerOpening, ManagerError> Manager::open(ManagerOptions options) {
    auto& log = manager_log();
    auto st = std::make_unique<ManagerOpening::State>();
    st->started = std::chrono::steady_clock::now();
    http::init_tls();
    rt::init();
    st->runtime = rt::current();
    if (!st->runtime) st->runtime = rt::handle();
    if (!st->runtime) return std::unexpected(ManagerError{ManagerError::Kind::NoRuntime, "no async runtime"});

    if (auto made = make_data_dir(options.data_dir); !made) {
        return std::unexpected(ManagerError{ManagerError::Kind::Io, made.error()});
    }

    if (options.take_lock) {
        auto lock = take_data_lock(options.data_dir);
        if (!lock) return std::unexpected(std::move(lock.error()));
        st->lock_fd = std::move(*lock);
    }

    st->used_before = stats::used_before(options.data_dir);

    // The list is read beside the store's check: with a long list, each takes tens of milliseconds.
    auto opened =
        Store::open(options.data_dir / "jorv.db",
                    [loaded = &st->read_beside](DownloadRecord&& rec) { loaded->take(std::move(rec)); });
    if (!opened) {
        st->lock_fd.reset();
        return std::unexpected(ManagerError{ManagerError::Kind::Store, opened.error()});
    }
    st->store = std::move(*opened);
    log.debug("startup: database open after {} ms", ms_since(st->started));

    st->settings = Settings::default_settings();
    if (auto text = st->store->get_kv("settings")) {
        auto read = common::json::read_stored<Settings>(*text);
        if (read) {
            st->settings = std::move(*read);
        } else {
            log.warn("settings unreadable ({}); starting with defaults, old value kept as settings.bad",
                     read.error());
            st->store->set_kv("settings.bad", *text);
        }
    }
    // Kept by an older version, which took any bag: the windows' view state is not worth every answer.
    if (auto refused = settings::ui_refusal(st->settings.ui)) {
        log.warn("settings: the windows' stored view state was dropped ({})", *refused);
        st->settings.ui = nlohmann::json::object();
    }
    st->settings.normalize();
    st->options = std::move(options);
    return ManagerOpening(std::move(st));
}

Manager Manager::load(ManagerOpening opening) {
    auto& log = manager_log();
    auto& st = *opening.state_;
    auto& options = st.options;
    auto& store = st.store;

    Inner::Parts parts;
    parts.settings = std::move(st.settings);
    parts.stats = Stats::open(options.data_dir, parts.settings.usage_stats, st.used_before);
    auto [sender, receiver] = event_channel();
    parts.events = std::move(sender);
    parts.limiter_rate = limiter_rate_of(parts.settings);

    LoadedSlots downloads;
    if (store->take_read_beside()) {
        downloads = std::move(st.read_beside);
    } else {
        log.debug("startup: no list read beside the check, or one out of date; reading the list");
        st.read_beside = {};
        store->each_download([&downloads](DownloadRecord&& rec) { downloads.take(std::move(rec)); });
    }
    parts.slots = std::move(downloads.slots);
    // The parse's rows and buffers were freed between the records in the reading threads' arenas, and a
    // list read again left the first read's records there too; glibc keeps such holes unless asked.
    ::malloc_trim(0);
    const std::uint64_t largest = downloads.largest;
    auto stored_max = static_cast<std::uint64_t>(std::max<std::int64_t>(store->max_download_id(), 0));
    parts.next_id = std::max<std::uint64_t>({1, largest + 1, stored_max + 1});
    log.info("loaded {} downloads, next id {}", parts.slots.size(), parts.next_id);

    auto loaded = store->load_queues();
    auto queues = loaded.queues;
    queues::ensure_builtin(queues);
    for (auto& q : queues) {
        q.running = false;
        std::erase_if(q.items, [&parts](std::uint64_t id) { return !parts.slots.contains(id); });
    }
    // Unreadable rows stay stored: the list is only written back when every row was read.
    const bool rewrite = loaded.all_read && queues != loaded.queues;
    for (auto& q : queues) {
        QueueRt rt;
        rt.queue = std::move(q);
        parts.queues.push_back(std::move(rt));
    }

    parts.data_dir = options.data_dir;
    parts.version = options.version;
    parts.host_program = options.host_program;
    parts.extension_dir = options.extension_dir;
    parts.exe_path = options.exe_path;
    parts.lock_fd = std::move(st.lock_fd);
    parts.store = store;
    parts.secrets = options.secrets ? options.secrets : std::make_shared<MemorySecretStore>();
    parts.relay = options.relay ? options.relay : std::make_shared<NoRelay>();
    parts.play = options.play ? options.play : std::make_shared<NoPlayer>();
    parts.media = options.media;
    parts.time = options.time ? options.time : std::make_shared<SystemTime>();
    parts.power = options.power ? options.power : PowerRunner(&platform_power_action);
    parts.grabber_crawl = options.grabber_crawl;
    parts.runtime = st.runtime;
    auto inner = std::make_shared<Inner>(std::move(parts));
    store->on_save_state([weak = std::weak_ptr<Inner>(inner)](const SaveState& state) {
        if (auto engine = weak.lock())
            engine->emit(CoreEvent{CoreEvent::SavingChanged{state.failing, state.disk_full, state.error}});
    });
    log.debug("startup: downloads loaded after {} ms", ms_since(st.started));

    inner->finish_interrupted_moves();
    inner->start_backup_thread();
    if (rewrite) inner->queues().persist();
    inner->remote_status().restore();
    inner->start_loops();
    inner->resume_after_restart();
    inner->resume_running_queues();
    if (options.relay) options.relay->serve(inner);
    log.debug("startup: manager ready after {} ms", ms_since(st.started));
    return Manager(std::move(inner), std::move(receiver));
}

// ---- Inner basics -----------------------------------------------------------------------------------

Inner::Inner(Parts p)
    : data_dir_(std::move(p.data_dir)),
      version_(std::move(p.version)),
      host_program_(std::move(p.host_program)),
      extension_dir_(std::move(p.extension_dir)),
      exe_path_(std::move(p.exe_path)),
      lock_fd_(std::move(p.lock_fd)),
      store_(std::move(p.store)),
      secrets_(std::move(p.secrets)),
      events_(std::move(p.events)),
      clients_(std::make_unique<http::Clients>()),
      play_(std::move(p.play)),
      relay_(std::move(p.relay)),
      media_(std::move(p.media)),
      stats_(std::move(p.stats)),
      time_(std::move(p.time)),
      runtime_(std::move(p.runtime)),
      closing_(std::make_unique<rt::CancelToken>()),
      settings_(std::move(p.settings)),
      records_(std::make_unique<Records>()),
      limiter_(std::make_unique<Limiter>(p.limiter_rate)),
      queues_(std::make_unique<QueueRunner>(queue_runner_side(*this))),
      run_end_(std::make_unique<RunEnd>(run_end_side(*this))),
      when_done_(
          std::make_unique<WhenDoneCountdown>(when_done_side(*this, std::move(p.power), shutting_down_))),
      remote_(
          std::make_unique<RemoteStatus>(remote_status_side(*this), version_, remote_status_runner(*this))),
      stats_tasks_(std::make_unique<StatsTasks>(stats_tasks_side(*this), *stats_, version_)),
      refresh_(std::make_unique<AddressRefresh>(address_refresh_side(*this))),
      flush_(std::make_unique<ChangeFlush>(change_flush_side(*this))),
      housekeeping_(std::make_unique<Housekeeping>(housekeeping_side(*this, *queues_))),
      pending_(pending_side(*this, *refresh_)),
      grabber_(std::make_unique<GrabberRuns>(data_dir_.empty() ? data_dir_ : data_dir_ / "grabber")),
      grabber_crawl_(std::move(p.grabber_crawl)) {
    records_->slots = std::move(p.slots);
    records_->refile_all();
    records_->next_id = p.next_id;
    records_->queues = std::move(p.queues);
}

Inner::~Inner() {
    // The lock goes first, before the store and the other members close.
    lock_fd_.reset();
}

const rt::CancelToken& Inner::closing() const {
    return *closing_;
}

Settings Inner::settings() const {
    return settings_.get();
}

std::optional<std::string> Inner::secret(std::string_view key) const {
    return secrets_->get(key);
}

void Inner::emit(CoreEvent event) const {
    events_.send(std::move(event));
}

// A thread joined at close, not a counted task that keeps the engine: once close() returns, nothing of
// the engine's outlives it on another thread, so the store closes with the engine and not on its own later.
void Inner::start_backup_thread() {
    auto run = [store = store_] { store->daily_backup(); };
    try {
        backup_ = std::jthread(run);
        pthread_setname_np(backup_.native_handle(), "backup");
    } catch (const std::system_error& e) {
        manager_log().warn("cannot start the backup thread ({}); backing up now", e.what());
        run();
    }
}

std::expected<Inner::Replaced, std::string> Inner::replace_lost_store() {
    if (!store_->lost()) return Replaced::Nothing;
    if (auto made = make_data_dir(data_dir_); !made) return std::unexpected(made.error());
    // The lock file went with the folder: a second engine could take a new one there and open the store
    // beside this one.
    if (lock_fd_ && !same_file(lock_fd_.get(), data_dir_ / "jorv.lock")) {
        auto lock = take_data_lock(data_dir_);
        if (!lock) return std::unexpected(lock.error().text);
        if (*lock) lock_fd_ = std::move(*lock);
    }
    if (auto r = store_->replace_lost(); !r) return std::unexpected(r.error());
    // The new file holds what the database held; what it could not take yet is still only kept.
    return store_->retry_kept() ? Replaced::Saved : Replaced::Kept;
}

namespace {
// `self` keeps the engine, and so its count, alive until the task has ended.
Task<void> tracked([[maybe_unused]] std::shared_ptr<Inner> self, TaskCount& count, Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        manager_log().error("engine task failed: {}", e.what());
    } catch (...) {
        manager_log().error("engine task failed");
    }
    count.end();
}
}  // namespace

void Inner::spawn_task(Task<void> task) {
    tasks_.begin();
    asio::co_spawn(runtime_->task_executor(), tracked(shared_from_this(), tasks_, std::move(task)),
                   asio::detached);
}

void Inner::close() {
    if (closed_.exchange(true)) return;
    closing_->cancel();
    when_done_->cancel();
    shutdown();
    tasks_.wait_idle();
    if (backup_.joinable()) backup_.join();
    // What the store could not save has its last try before the data folder is let go.
    (void)store_->retry_kept();
    // A child whose task ended without reaping it (a site tool's grandchildren, a stuck player) goes too.
    proc::kill_all();
    lock_fd_.reset();
}

// ---- views and the change flush ---------------------------------------------------------------------

void fill_view(const DownloadSlot& slot, DownloadInfo& v) {
    const auto& r = slot.record;
    v.id = r.id;
    v.url = r.url;
    v.final_url = r.final_url;
    v.file_name = r.file_name;
    v.save_dir = r.save_dir;
    v.save_path = joined_path_text(r.save_dir, r.file_name);
    v.size = r.size;
    v.downloaded = r.downloaded;
    v.status = r.status;
    v.error = r.error;
    v.resumable = r.resumable;
    v.max_connections = r.max_connections;
    v.category = r.category;
    v.queue_id = r.queue_id;
    v.description = r.description;
    v.referer = r.referer;
    v.kind = r.kind;
    v.mime = r.mime;
    v.added_at = r.added_at;
    v.last_try_at = r.last_try_at;
    v.completed_at = r.completed_at;
    v.speed_limit = r.speed_limit;
    v.speed = 0;
    v.eta.reset();
    v.connections = 0;
    v.stage.reset();
    auto failure = failure_of(r);
    v.error_text = failure ? failure_text(*failure) : std::nullopt;
    if (slot.run) {
        slot.run->read_progress([&v](const Progress& p) {
            v.status = p.phase;
            v.downloaded = p.downloaded;
            if (p.total) v.size = p.total;
            v.speed = p.speed;
            v.eta = p.eta;
            v.connections = p.running;
            v.stage = p.stage;
            v.error = p.status;
            v.error_text = p.status_text;
        });
        v.max_connections = slot.run->connections.load();
    }
}

DownloadInfo record_view(const DownloadSlot& slot) {
    DownloadInfo v;
    fill_view(slot, v);
    return v;
}

// ---- loops ------------------------------------------------------------------------------------------

void Inner::start_loops() {
    flush_->start();
    housekeeping_->start();
}

}  // namespace jorv::core
