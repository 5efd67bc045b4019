/*
 * Runs site crawls for the engine, keeps what they find, and saves and loads crawl projects as
 * JSON files. A start checks the project, registers a run in the map and spawns a task; that task
 * gives the crawler an observer, which stores found files and counters under the run's lock and
 * emits throttled change notices. Readers copy one page of text under the locks and parse it after
 * letting go of them. When a crawl ends, its last notice goes out before older finished runs move
 * from memory to disk. Where both locks are held, the map's is taken before the run's.
 */
#include "core/manager/grabber_task.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/fmt.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "core/manager/inner.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

namespace text = common::text;

namespace {

// Files as the list's text holds them, objects separated by ","; none when the text does not read back.
std::vector<FoundFile> files_of(std::string_view text) {
    std::vector<FoundFile> files;
    // The two false-like arguments mean no callback and no exceptions: broken text gives a
    // discarded value, which fails the array check below. Empty text becomes "[]" and so an empty
    // list.
    auto list = nlohmann::json::parse("[" + std::string(text) + "]", nullptr, false);
    if (!list.is_array()) return files;
    auto text_of = [](const nlohmann::json& v, const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    files.reserve(list.size());
    for (const auto& v : list) {
        FoundFile f{text_of(v, "url"), text_of(v, "fileName"), text_of(v, "ext"), std::nullopt,
                    text_of(v, "pageUrl")};
        // A missing, negative or fractional size leaves the field unset; the file itself is still
        // listed.
        if (auto size = v.find("size"); size != v.end() && size->is_number_unsigned())
            f.size = size->get<std::uint64_t>();
        files.push_back(std::move(f));
    }
    return files;
}

// The bytes [begin, end) of a file; none when they cannot all be read.
std::optional<std::string> read_range(const std::filesystem::path& path, std::uint64_t begin,
                                      std::uint64_t end) {
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string out(end - begin, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on from what it has got.
    while (got < out.size()) {
        auto n = common::fs::retry([&] {
            return ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(begin + got));
        });
        // Zero means the file ends before the range does; without this case the loop would never
        // finish.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// Freed blocks of a spilled or forgotten run go back to the system, from every thread's arena: the crawl's
// threads leave their own, which malloc keeps otherwise.
void give_back() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

// Positions count the opening "[". With two objects of 10 bytes, the first is at 1 to 11, the
// comma at 11, the second at 12 to 22. It must not follow a spill: the text is then just "[" again
// and new positions would clash with those in the file.
void FoundFiles::push(const FoundFile& file) {
    if (!starts_.empty()) text_ += ',';
    starts_.push_back(text_.size());
    text_ += common::json::write(file);
    end_ = text_.size();
}

std::uint64_t FoundFiles::end_of(std::size_t i) const {
    // The "," before the next file is not the file's.
    return i + 1 < starts_.size() ? starts_[i + 1] - 1 : end_;
}

// Picks files by count first and then by bytes. With three 10-byte files starting at 1, 12 and 23
// and a page of 21 bytes, the second ends at 22, and 22 - 1 fits; the third ends at 33 and does
// not, so the slice is files 0 to 2 at bytes 1 to 22.
FoundFiles::Slice FoundFiles::slice(const GrabberPage& page) const {
    Slice out;
    auto to = std::min<std::uint64_t>(page.to, starts_.size());
    // Both ends start at the clamped position, so a page past the end comes back empty but valid:
    // asking from 5 when there are 3 files gives 3 to 3.
    out.from = out.to = std::min<std::uint64_t>(page.from, starts_.size());
    if (out.from >= to) return out;
    out.begin = starts_[out.from];
    // The first file goes even when it alone is longer than the page may be.
    auto last = out.from;
    while (last + 1 < to && end_of(last + 1) - out.begin <= page.bytes) ++last;
    out.to = last + 1;
    out.end = end_of(last);
    if (path_) {
        out.path = path_;
    } else {
        out.text.assign(text_, out.begin, out.end - out.begin);
    }
    return out;
}

std::vector<FoundFile> FoundFiles::Slice::read() const {
    if (!path) return files_of(text);
    // An empty slice of a spilled run has no bytes to fetch, so the file is not opened.
    if (begin == end) return {};
    auto bytes = read_range(*path, begin, end);
    return bytes ? files_of(*bytes) : std::vector<FoundFile>{};
}

void FoundFiles::shrink() {
    text_.shrink_to_fit();
    starts_.shrink_to_fit();
}

// The text goes out unchanged from its first byte, so the positions in memory hold for the file
// too and the index needs no rewrite. False also means there was nothing to do: already spilled,
// or no files.
bool FoundFiles::spill(const std::filesystem::path& path) {
    if (path_ || starts_.empty()) return false;
    auto fd = common::fs::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    // The close is checked as well, since a write error may show up only there. The text in memory
    // is let go only after all of this has succeeded.
    if (!fd || common::fs::write_all(fd.get(), text_) != 0 || common::fs::write_all(fd.get(), "]") != 0 ||
        fd.close() != 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return false;
    }
    path_ = path;
    // Swapping with a fresh string frees the big block; assigning "[" would keep its capacity. The
    // index stays, as slices of the file are still cut by it.
    std::string("[").swap(text_);
    starts_.shrink_to_fit();
    return true;
}

void FoundFiles::drop() {
    std::error_code ec;
    if (path_) std::filesystem::remove(*path_, ec);
    path_.reset();
}

GrabberRuns::GrabberRuns(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::pair<std::uint64_t, GrabberRun> GrabberRuns::add(rt::CancelToken stop) {
    // The returned run and the one in the map point to the same state, so the task writes what
    // readers of the map see. No state lock is needed below because nobody else can reach the
    // state yet.
    GrabberRun run{std::make_shared<GrabberShared>(), std::move(stop)};
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    run.shared->state.id = id;
    run.shared->state.running = true;
    runs_.emplace(id, run);
    return {id, run};
}

void GrabberRuns::stop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(id); it != runs_.end()) it->second.stop.cancel();
}

void GrabberRuns::stop_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, run] : runs_) run.stop.cancel();
}

// Only the copying happens under the two locks. For a run in memory that is the page's text, for a
// spilled one just the path and the byte range; parsing and disk reads are left to the callers.
std::optional<GrabberRuns::Copy> GrabberRuns::copy(std::uint64_t id, const GrabberPage& page) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    auto& shared = *it->second.shared;
    std::lock_guard state_lock(shared.mutex);
    Copy out{shared.state, shared.files.slice(page)};
    // The total counts the whole run, not the page, so a reader can tell how much it still lacks.
    out.state.files_total = shared.files.size();
    return out;
}

// The files are read after the locks: a spilled run's file changes no more, and it goes only with its run.
std::optional<GrabberState> GrabberRuns::state(std::uint64_t id, const GrabberPage& page) const {
    auto copied = copy(id, page);
    if (!copied) return std::nullopt;
    copied->state.files = copied->files.read();
    return std::move(copied->state);
}

// The reported start is the clamped one from the slice, not the one asked for: a reader asking
// from 7 in a run of 5 files is told 5 and gets none.
std::optional<GrabberChange> GrabberRuns::changes(std::uint64_t id, const GrabberPage& page) const {
    auto copied = copy(id, page);
    if (!copied) return std::nullopt;
    const auto& s = copied->state;
    return GrabberChange{.id = s.id,
                         .running = s.running,
                         .pages_explored = s.pages_explored,
                         .pages_queued = s.pages_queued,
                         .files_from = copied->files.from,
                         .files = copied->files.read(),
                         .files_total = s.files_total,
                         .errors = s.errors,
                         .current_url = s.current_url,
                         .done = s.done,
                         .files_limited = s.files_limited};
}

std::optional<std::size_t> GrabberRuns::held_bytes(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    std::lock_guard state_lock(it->second.shared->mutex);
    return it->second.shared->files.held_bytes();
}

void GrabberRuns::prune() {
    // Holds the dropped runs until the map's lock is released, so that freeing a large block does
    // not keep others waiting.
    std::vector<std::shared_ptr<GrabberShared>> gone;
    {
        std::lock_guard lock(mutex_);
        // Ids only grow and the map is sorted by them, so the first entry is the oldest. With runs
        // 1 to 7 and 5 kept, 1 and 2 go. A task still crawling keeps its own pointer to the state.
        while (runs_.size() > kKept) {
            // Its file goes before the run does: once no answer names the run, nothing of it is on disk.
            auto shared = runs_.begin()->second.shared;
            {
                std::lock_guard state_lock(shared->mutex);
                shared->files.drop();
            }
            gone.push_back(std::move(shared));
            runs_.erase(runs_.begin());
        }
    }
    if (!gone.empty()) {
        // The blocks must be freed before the call below, which can hand back only memory that is
        // already free.
        gone.clear();
        give_back();
    }
}

// Must run after the ending run is marked done, as runs not done are passed over. With 3 and 4
// done and 5 still running, 4 is shrunk and stays in memory while 3 is spilled.
void GrabberRuns::retire() {
    if (folder_.empty()) return;
    std::vector<std::shared_ptr<GrabberShared>> older;
    {
        std::lock_guard lock(mutex_);
        bool newest = true;
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            std::lock_guard state_lock(it->second.shared->mutex);
            if (!it->second.shared->state.done) continue;
            if (newest)
                it->second.shared->files.shrink();
            else
                older.push_back(it->second.shared);
            newest = false;
        }
    }
    // Without the directory the files simply stay in memory and readable; the next run to end
    // tries again.
    if (common::fs::make_private_dir(folder_) != 0) return;
    // The map's lock is already released here, so the disk writes hold only the lock of the run
    // being written.
    for (const auto& shared : older) {
        std::lock_guard lock(shared->mutex);
        // The result may be ignored: a run spilled earlier or without files is left as it is, and
        // one that could not be written keeps its text.
        shared->files.spill(folder_ / fmt::format("{}.json", shared->state.id));
    }
    // The run that just ended let go of its crawl too.
    give_back();
}

namespace {

bool blank_text(std::string_view s) {
    return text::trim_white_space(s).empty();
}

// Blank patterns are dropped; the others are passed on exactly as typed, surrounding spaces
// included.
std::vector<std::string> kept_patterns(const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns)
        if (!blank_text(p)) out.push_back(p);
    return out;
}

CrawlOptions crawl_options(const GrabberProject& p, std::string start) {
    CrawlOptions o;
    o.start_url = std::move(start);
    o.include_patterns = kept_patterns(p.include_patterns);
    o.exclude_patterns = kept_patterns(p.exclude_patterns);
    for (const auto& t : p.file_types) {
        // Types are compared without dots or case: " .JPG " becomes "jpg", ".tar.gz" becomes
        // "tar.gz", and an entry of dots alone is dropped.
        auto s = text::trim_white_space(t);
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
        if (!s.empty()) o.file_types.push_back(text::ascii_lower(s));
    }
    // Kilobytes become bytes, 100 giving 102400. A maximum of 0 stays 0 and keeps its meaning of
    // no upper bound.
    o.min_size = p.min_size_kb * 1024;
    o.max_size = p.max_size_kb * 1024;
    o.depth_limit = std::min<std::uint32_t>(p.depth, 20);
    o.other_sites_depth_limit = std::min<std::uint32_t>(p.other_sites_depth, 5);
    o.page_limit = p.max_pages;
    // Zero would leave the crawl with no page to fetch at once, so it is raised to 1; 50 is cut to
    // 10.
    o.pages_at_once = std::clamp<std::uint32_t>(p.concurrency, 1, 10);
    o.same_site_only = p.same_site_only;
    o.size_filter = p.min_size_kb != 0 || p.max_size_kb != 0;
    return o;
}

// The login and cookie are the project's for its start page: the crawl sends them up front to that origin
// alone (http::headers_for), never to another port or from https to http.
http::HeaderMap run_headers(const Settings& settings, const GrabberProject& p) {
    auto headers = http::base_headers(settings.effective_user_agent(), std::nullopt, {});
    headers.set("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
    RequestContext credentials{.cookies = p.cookies};
    // A password counts only together with a user name; an empty name is treated as none.
    if (p.user && !p.user->empty()) {
        credentials.user = p.user;
        credentials.password = p.password;
    }
    http::add_credentials(headers, credentials);
    return headers;
}

// The parameters are taken by value because the coroutine outlives its caller: they keep the
// engine, the crawler and the run's state alive while it is suspended.
Task<void> run_grabber(std::shared_ptr<Inner> engine, std::shared_ptr<GrabberCrawl> crawl,
                       http::Client client, http::HeaderMap headers, CrawlOptions options,
                       std::shared_ptr<GrabberShared> shared, std::uint64_t id, rt::CancelToken stop) {
    auto observer = std::make_shared<grabber_task::Observer>(engine, shared, id);
    auto ended = co_await crawl->run(std::move(client), std::move(headers), std::move(options), observer,
                                     std::move(stop));
    {
        std::lock_guard lock(shared->mutex);
        shared->state.running = false;
        shared->state.done = true;
        shared->state.current_url.reset();
        // A cancelled crawl is a normal end and brings neither an error nor a toast. The extra
        // error is added after the crawl has returned, since each progress report overwrites the
        // count.
        if (!ended && ended.error().kind != CrawlError::Kind::Cancelled) {
            shared->state.errors += 1;
            engine->emit(CoreEvent{CoreEvent::Toast{"error", "Grabber: " + ended.error().display()}});
        }
    }
    // Sent once the state says done, so whoever reacts to this notice reads the finished run.
    observer->final_notice();
    engine->grabber_runs().retire();
}

}  // namespace

// ---- the engine's operations ------------------------------------------------------------------------

std::expected<std::uint64_t, Failure> Inner::grabber_start(const GrabberProject& project) {
    if (auto admitted = admit_work(); !admitted) return std::unexpected(std::move(admitted.error()));
    auto parsed = common::url::parse(text::trim_white_space(project.start_url));
    if (!parsed) return std::unexpected(Failure::words("enter a valid start address (http:// or https://)"));
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return std::unexpected(Failure::words("the start page must be an http:// or https:// address"));
    }
    auto current = settings();
    auto client = client_for(current);
    if (!client) return std::unexpected(Failure::words(client.error()));
    if (!grabber_crawl_)
        return std::unexpected(Failure::words("the site grabber is not available in this program"));
    auto headers = run_headers(current, project);
    auto options = crawl_options(project, parsed->href());
    // The token is a child of the engine's closing token: closing the engine ends the crawl, while
    // stopping this run leaves the others going.
    auto [id, run] = grabber_->add(closing().child());
    spawn_task(run_grabber(shared_from_this(), grabber_crawl_, std::move(*client), std::move(headers),
                           std::move(options), run.shared, id, run.stop));
    return id;
}

void Inner::prune_pending() {
    pending_.prune();
    grabber_->prune();
}

// ---- the run's observer -----------------------------------------------------------------------------

namespace grabber_task {

// The interval counts from construction, so the first throttled notice comes 250 ms into the run
// at the earliest.
Observer::Observer(std::shared_ptr<const Inner> engine, std::shared_ptr<GrabberShared> shared,
                   std::uint64_t id)
    : engine_(std::move(engine)),
      shared_(std::move(shared)),
      id_(id),
      last_notice_(std::chrono::steady_clock::now()) {}

// The state lock is released before notifying, because sending a notice takes the same lock again
// and would deadlock.
void Observer::file(FoundFile file) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->files.push(file);
    }
    notify();
}

// Reports carry running totals, so they replace the counters instead of adding to them. The
// report's own file count is not used; the stored files are counted instead.
void Observer::progress(CrawlProgress progress) {
    {
        std::lock_guard lock(shared_->mutex);
        auto& s = shared_->state;
        s.pages_explored = progress.pages_explored;
        s.pages_queued = progress.pages_queued;
        s.errors = progress.errors;
        s.files_limited = progress.files_limited;
        s.current_url = std::move(progress.current_url);
    }
    notify();
}

void Observer::notify() {
    std::lock_guard lock(notice_mutex_);
    auto now = std::chrono::steady_clock::now();
    // A report that comes too soon sends nothing, but nothing is lost: the next notice covers all
    // files since the last one sent.
    if (now - last_notice_ < std::chrono::milliseconds(250)) return;
    last_notice_ = now;
    send_notice();
}

// Ignores the interval, since files and counters held back by it would otherwise never be
// announced.
void Observer::final_notice() {
    std::lock_guard lock(notice_mutex_);
    send_notice();
}

// Each notice names the files it adds, so that a reader is sent those alone.
void Observer::send_notice() {
    std::uint64_t files = 0;
    {
        std::lock_guard lock(shared_->mutex);
        files = shared_->files.size();
    }
    engine_->emit(CoreEvent{CoreEvent::GrabberChanged{id_, noticed_files_, files}});
    noticed_files_ = files;
}

// ---- project files ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kFormat = "jorv-grabber-project";

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Looks at the last path component only. A leading dot does not count, so ".site" has no
// extension, while "site.v2" has one and is kept as named.
bool has_extension(const std::filesystem::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0;
}

}  // namespace

std::string project_text(const GrabberProject& p) {
    nlohmann::ordered_json j;
    j["format"] = kFormat;
    j["version"] = 1;
    j["startUrl"] = p.start_url;
    j["depth"] = p.depth;
    j["otherSitesDepth"] = p.other_sites_depth;
    j["sameSiteOnly"] = p.same_site_only;
    j["includePatterns"] = p.include_patterns;
    j["excludePatterns"] = p.exclude_patterns;
    j["fileTypes"] = p.file_types;
    j["minSizeKb"] = p.min_size_kb;
    j["maxSizeKb"] = p.max_size_kb;
    j["maxPages"] = p.max_pages;
    j["concurrency"] = p.concurrency;
    j["user"] = optional_text(p.user);
    // The key stays in the file as null, whatever password the project holds.
    j["password"] = nullptr;
    j["cookies"] = optional_text(p.cookies);
    // Invalid UTF-8 is written as the replacement character; the default handler would throw and
    // the save would fail.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> save_project(const std::string& path, const GrabberProject& project) {
    auto target = path;
    if (!has_extension(std::filesystem::path(path))) target += ".jorvgrab";
    auto body = project_text(project);
    // Written beside the target and renamed over it, so that no reader ever sees half a file.
    auto temp = target + ".part-" + std::to_string(::getpid());
    // The error code is passed by value, so it is taken from errno before the unlink can overwrite
    // it.
    auto failed = [&](int err) -> std::expected<std::string, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected("cannot write " + target + ": " + common::fs::os_error_text(err));
    };
    // Readable by the user only: the project keeps the session cookies.
    common::fs::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return failed(errno);
    // A file system without modes (a FAT stick) refuses this; the save goes on.
    (void)::fchmod(fd.get(), 0600);
    if (int err = common::fs::write_all(fd.get(), body)) return failed(err);
    // Checked before the rename, so that a late write error cannot replace a good project with a
    // damaged one.
    if (int err = fd.close()) return failed(err);
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
    return common::utf8::lossy(target);
}

std::expected<GrabberProject, std::string> load_project(const std::string& path) {
    auto not_project = [&path](std::string_view why) {
        return std::unexpected(path + " is not a grabber project: " + std::string(why));
    };
    common::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return not_project(common::fs::os_error_text(errno));
    std::string body;
    char buf[65536];
    while (true) {
        auto n = common::fs::retry([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return not_project(common::fs::os_error_text(errno));
        if (n == 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    auto value = common::json::read<nlohmann::json>(body);
    if (!value) return not_project(value.error());
    if (value->is_object()) {
        auto format = value->find("format");
        // Only a different format name is refused here, ahead of the start page check so that the
        // message can name the other kind. A file with no format passes on to that check.
        if (format != value->end() && format->is_string() && format->get<std::string>() != kFormat) {
            return std::unexpected(path + " is a \"" + format->get<std::string>() +
                                   "\" file, not a grabber project");
        }
    }
    if (!value->is_object() || !value->contains("startUrl") || !(*value)["startUrl"].is_string()) {
        return std::unexpected(path + " is not a grabber project (no start page)");
    }
    auto project = common::json::read_bridge<GrabberProject>(*value);
    if (!project) return not_project(project.error());
    return *project;
}

}  // namespace grabber_task

}  // namespace jorv::core
