#include "core/manager/grabber_task.hpp"

#include <fcntl.h>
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

// A spilled run's files, as they were written; none when the file cannot be read back.
std::vector<FoundFile> read_spilled(const std::filesystem::path& path) {
    std::vector<FoundFile> files;
    std::ifstream in(path, std::ios::binary);
    auto list = nlohmann::json::parse(in, nullptr, false);
    if (!list.is_array()) return files;
    auto text = [](const nlohmann::json& v, const char* key) {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    files.reserve(list.size());
    for (const auto& v : list) {
        FoundFile f{text(v, "url"), text(v, "fileName"), text(v, "ext"), std::nullopt, text(v, "pageUrl")};
        if (auto size = v.find("size"); size != v.end() && size->is_number_unsigned())
            f.size = size->get<std::uint64_t>();
        files.push_back(std::move(f));
    }
    return files;
}

// Writes a finished run's files out and lets go of them; on failure they stay.
void spill(GrabberShared& shared, const std::filesystem::path& folder) {
    std::lock_guard lock(shared.mutex);
    if (shared.spilled || !shared.state.done || shared.state.files.empty()) return;
    auto path = folder / fmt::format("{}.json", shared.state.id);
    if (common::fs::make_private_dir(folder) != 0) return;
    auto fd = common::fs::open_private(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd || common::fs::write_all(fd.get(), common::json::write(shared.state.files)) != 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return;
    }
    shared.spilled = path;
    std::vector<FoundFile>().swap(shared.state.files);
}

}  // namespace

GrabberRuns::GrabberRuns(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::pair<std::uint64_t, GrabberRun> GrabberRuns::add(rt::CancelToken stop) {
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

std::optional<GrabberState> GrabberRuns::copy(std::uint64_t id,
                                              std::optional<std::filesystem::path>& spilled) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    std::lock_guard state_lock(it->second.shared->mutex);
    spilled = it->second.shared->spilled;
    return it->second.shared->state;
}

// A spilled run's file is read without the locks: it changes no more, and it goes only with its run.
std::optional<GrabberState> GrabberRuns::state(std::uint64_t id) const {
    std::optional<std::filesystem::path> spilled;
    auto state = copy(id, spilled);
    if (state && spilled) state->files = read_spilled(*spilled);
    return state;
}

namespace {

GrabberChange change_of(const GrabberState& s, std::uint64_t from, std::uint64_t to) {
    GrabberChange c{.id = s.id,
                    .running = s.running,
                    .pages_explored = s.pages_explored,
                    .pages_queued = s.pages_queued,
                    .files_from = std::min<std::uint64_t>(from, s.files.size()),
                    .files = {},
                    .files_total = s.files.size(),
                    .errors = s.errors,
                    .current_url = s.current_url,
                    .done = s.done,
                    .files_limited = s.files_limited};
    auto end = std::clamp<std::uint64_t>(to, c.files_from, s.files.size());
    c.files.assign(s.files.begin() + static_cast<std::ptrdiff_t>(c.files_from),
                   s.files.begin() + static_cast<std::ptrdiff_t>(end));
    return c;
}

}  // namespace

std::optional<GrabberChange> GrabberRuns::changes(std::uint64_t id, std::uint64_t from,
                                                  std::uint64_t to) const {
    {
        std::lock_guard lock(mutex_);
        auto it = runs_.find(id);
        if (it == runs_.end()) return std::nullopt;
        std::lock_guard state_lock(it->second.shared->mutex);
        if (!it->second.shared->spilled) return change_of(it->second.shared->state, from, to);
    }
    auto state = this->state(id);
    if (!state) return std::nullopt;
    return change_of(*state, from, to);
}

void GrabberRuns::prune() {
    std::vector<std::shared_ptr<GrabberShared>> gone;
    {
        std::lock_guard lock(mutex_);
        while (runs_.size() > kKept) {
            gone.push_back(runs_.begin()->second.shared);
            runs_.erase(runs_.begin());
        }
    }
    for (const auto& shared : gone) {
        std::lock_guard lock(shared->mutex);
        std::error_code ec;
        if (shared->spilled) std::filesystem::remove(*shared->spilled, ec);
        shared->spilled.reset();
    }
}

void GrabberRuns::retire() {
    if (folder_.empty()) return;
    std::vector<std::shared_ptr<GrabberShared>> older;
    {
        std::lock_guard lock(mutex_);
        bool newest = true;
        for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
            std::lock_guard state_lock(it->second.shared->mutex);
            if (!it->second.shared->state.done) continue;
            if (!newest) older.push_back(it->second.shared);
            newest = false;
        }
    }
    for (const auto& shared : older) spill(*shared, folder_);
}

namespace {

bool blank_text(std::string_view s) {
    return text::trim_white_space(s).empty();
}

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
        auto s = text::trim_white_space(t);
        while (!s.empty() && s.front() == '.') s.remove_prefix(1);
        if (!s.empty()) o.file_types.push_back(text::ascii_lower(s));
    }
    o.min_size = p.min_size_kb * 1024;
    o.max_size = p.max_size_kb * 1024;
    o.depth_limit = std::min<std::uint32_t>(p.depth, 20);
    o.other_sites_depth_limit = std::min<std::uint32_t>(p.other_sites_depth, 5);
    o.page_limit = p.max_pages;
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
    if (p.cookies) {
        if (auto cookie = http::cookie_value(*p.cookies)) headers.set("Cookie", *cookie);
    }
    if (p.user && !p.user->empty()) {
        auto value = "Basic " + common::text::to_base64(*p.user + ":" + p.password.value_or(""));
        if (http::valid_header_value(value)) headers.set("Authorization", std::move(value));
    }
    return headers;
}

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
        if (!ended && ended.error().kind != CrawlError::Kind::Cancelled) {
            shared->state.errors += 1;
            engine->emit(CoreEvent{CoreEvent::Toast{"error", "Grabber: " + ended.error().display()}});
        }
    }
    observer->final_notice();
    engine->retire_grabber_runs();
}

}  // namespace

// ---- the engine's operations ------------------------------------------------------------------------

std::expected<std::uint64_t, Failure> Inner::grabber_start(const GrabberProject& project) {
    if (auto admitted = admit_work(); !admitted) return std::unexpected(std::move(admitted.error()));
    auto parsed = common::url::parse(text::trim_white_space(project.start_url));
    if (!parsed) return std::unexpected("enter a valid start address (http:// or https://)");
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return std::unexpected("the start page must be an http:// or https:// address");
    }
    auto current = settings();
    auto client = client_for(current);
    if (!client) return std::unexpected(client.error());
    if (!grabber_crawl_) return std::unexpected("the site grabber is not available in this program");
    auto headers = run_headers(current, project);
    auto options = crawl_options(project, parsed->href());
    auto [id, run] = grabber_->add(closing().child());
    spawn_task(run_grabber(shared_from_this(), grabber_crawl_, std::move(*client), std::move(headers),
                           std::move(options), run.shared, id, run.stop));
    return id;
}

void Inner::grabber_stop(std::uint64_t id) {
    grabber_->stop(id);
}

void Inner::grabber_stop_all() {
    grabber_->stop_all();
}

std::optional<GrabberState> Inner::grabber_state(std::uint64_t id) const {
    return grabber_->state(id);
}

std::optional<GrabberChange> Inner::grabber_changes(std::uint64_t id, std::uint64_t from,
                                                    std::uint64_t to) const {
    return grabber_->changes(id, from, to);
}

void Inner::retire_grabber_runs() {
    grabber_->retire();
}

void Inner::prune_pending() {
    pending_.prune();
    grabber_->prune();
}

// ---- the run's observer -----------------------------------------------------------------------------

namespace grabber_task {

Observer::Observer(std::shared_ptr<const Inner> engine, std::shared_ptr<GrabberShared> shared,
                   std::uint64_t id)
    : engine_(std::move(engine)),
      shared_(std::move(shared)),
      id_(id),
      last_notice_(std::chrono::steady_clock::now()) {}

void Observer::file(FoundFile file) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->state.files.push_back(std::move(file));
    }
    notify();
}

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
    if (now - last_notice_ < std::chrono::milliseconds(250)) return;
    last_notice_ = now;
    send_notice();
}

void Observer::final_notice() {
    std::lock_guard lock(notice_mutex_);
    send_notice();
}

// Each notice names the files it adds, so that a reader is sent those alone.
void Observer::send_notice() {
    std::uint64_t files = 0;
    {
        std::lock_guard lock(shared_->mutex);
        files = shared_->state.files.size();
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
    j["password"] = nullptr;
    j["cookies"] = optional_text(p.cookies);
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> save_project(const std::string& path, const GrabberProject& project) {
    auto target = path;
    if (!has_extension(std::filesystem::path(path))) target += ".jorvgrab";
    auto body = project_text(project);
    // Written beside the target and renamed over it, so that no reader ever sees half a file.
    auto temp = target + ".part-" + std::to_string(::getpid());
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
