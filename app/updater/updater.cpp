/*
 * Finds, announces and installs new versions of the running program. check_now fetches the feed
 * and keeps a newer release in found_, which pending and install read; check_for_update calls it
 * on request and the background thread calls it on a timer. install admits one run at a time
 * through installing_. install_found then downloads, verifies, unpacks, stops the engine, swaps
 * the trees and restarts, in that order, so a failure before the swap leaves the installed tree as
 * it was. found_, announced_ and cancellable_ each have their own mutex, because calls may come
 * from different threads.
 */
#include "app/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/i18n.hpp"
#include "app/updater/signature.hpp"
#include "app/updater/tree.hpp"
#include "common/log.hpp"
#include "core/services.hpp"

namespace jorv::app::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoKey =
    i18n::mark_text("This build has no update key, so it cannot update itself.");
constexpr std::string_view kBusy = i18n::mark_text("An update is already being installed.");
constexpr std::string_view kUpToDate = i18n::mark_text("Jorv is up to date.");
constexpr std::string_view kStalled =
    i18n::mark_text("The download stopped responding. Check your connection and try again.");
constexpr std::string_view kNotSelfUpdating = i18n::mark_text(
    "This copy of Jorv cannot update itself. Install the new version the way you installed this one.");
// This text and the next two are passed on as they stand, without i18n::tr.
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kOtherVersion = "the update's signature vouches for another version";
constexpr std::string_view kNotNewer = "the signed update is not newer than this version";
constexpr std::string_view kArchivePrefix = ".update-";

// These are 512 MiB for the download and 2 GiB for the unpacked files. The ull suffix is needed,
// as 2 << 30 does not fit a 32-bit int.
constexpr std::uint64_t kMaxArchive = 512ull << 20;
constexpr std::uint64_t kMaxUnpacked = 2ull << 30;
constexpr auto kProgressGap = 150ms;

spdlog::logger& log() {
    return common::log::get("jorv");
}

// A text of nothing but blanks becomes empty, which has_update_key relies on to treat a blank key
// as no key.
std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    auto first = s.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : s.substr(first);
}

// The archives a run that was killed during a download or an unpack left in the data folder.
void remove_leftover_archives(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        // mkostemp puts six characters in place of the X's, so an archive's name has 8 + 6 = 14
        // characters. ".update-a1B2c3" matches, while ".update-notes" with 13 is left alone.
        if (name.size() != kArchivePrefix.size() + 6 || !name.starts_with(kArchivePrefix)) continue;
        std::error_code type_ec;
        // is_regular_file follows links, so links are excluded by a test of their own.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
}

// A private file in the data folder that only its path names; removed when dropped unless kept.
class TempFile {
  public:
    explicit TempFile(const fs::path& dir) {
        std::string tmpl = (dir / (std::string(kArchivePrefix) + "XXXXXX")).string();
        // mkostemp writes the chosen name back into `tmpl`. On failure path_ stays empty and the
        // destructor has nothing to remove; callers notice it by a negative fd().
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            ::fchmod(fd_, 0600);
            path_ = tmpl;
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

  private:
    int fd_ = -1;
    fs::path path_;
};

}  // namespace

Updater::Updater(std::string current_version, fs::path data_dir, fs::path program, Shell shell, Clocks clocks)
    : current_(std::move(current_version)),
      data_dir_(std::move(data_dir)),
      program_(std::move(program)),
      shell_(std::move(shell)),
      clocks_(std::move(clocks)) {
    // One updater runs at a time (the engine holds the data folder), so no archive here is in use.
    remove_leftover_archives(data_dir_);
    // The tree an earlier run swapped out is kept until this start.
    if (auto tree = self_updating_tree(program_)) {
        std::error_code ec;
        fs::remove_all(previous_of(*tree), ec);
        // A run killed while unpacking leaves this folder behind, and so does a swap whose last
        // rename failed, in which case it holds the old tree.
        fs::remove_all(staging_of(*tree), ec);
    }
}

Updater::~Updater() {
    if (background_.joinable()) {
        // The stop request wakes the thread from its sleep. A check already under way is waited
        // for, since check_now takes no stop token. Joining here means the thread ends while the
        // members it uses still exist.
        background_.request_stop();
        background_.join();
    }
}

Network Updater::network() const {
    return shell_.network ? shell_.network() : Network{};
}

bool Updater::has_update_key() const {
    return !trimmed(core::services::current().update_public_key).empty();
}

std::expected<std::optional<nlohmann::ordered_json>, std::string> Updater::check_now() {
    if (!has_update_key()) return std::unexpected(i18n::tr(kNoKey));
    auto url = core::services::current().update_feed_url;
    if (url.empty()) return std::unexpected(std::string("this build has no update feed"));
    auto text = fetch_text(network(), url, {core::services::scaled(30s), 1 << 20});
    if (!text) return std::unexpected(user_error(text.error()));
    auto release = parse_feed(*text);
    if (!release) return std::unexpected(release.error());
    std::optional<Release> newer;
    // A comparison that gives none is not equal to greater, so a current version that cannot be
    // read yields no update.
    if (compare_versions(release->version, current_) == std::strong_ordering::greater) newer = *release;
    std::lock_guard lock(found_mutex_);
    // An empty result is stored as well and clears a release found earlier. A failed fetch or an
    // unreadable feed returns before this and leaves found_ as it was.
    found_ = newer;
    if (!newer) return std::optional<nlohmann::ordered_json>();
    return std::optional(update_info(current_, *newer));
}

std::expected<std::optional<nlohmann::ordered_json>, std::string> Updater::check_for_update() {
    auto r = check_now();
    if (!r) {
        log().warn("updater: check failed: {}", r.error());
        return r;
    }
    if (*r) {
        std::lock_guard lock(announced_mutex_);
        // The caller already gets this version as the answer, so noting it here keeps the
        // background check from announcing it again within a day.
        announced_ = {(**r)["version"].get<std::string>(), clocks_.wall()};
    }
    return r;
}

std::optional<nlohmann::ordered_json> Updater::pending() const {
    std::lock_guard lock(found_mutex_);
    if (!found_) return std::nullopt;
    return update_info(current_, *found_);
}

bool Updater::cancel() {
    std::lock_guard lock(cancel_mutex_);
    if (!cancellable_) return false;
    // Clearing the flag lets one request through per download; a second call gets false.
    cancellable_ = false;
    cancel_requested_ = true;
    return true;
}

void Updater::announce(const nlohmann::ordered_json& info) {
    auto version = info["version"].get<std::string>();
    auto now = clocks_.wall();
    {
        // The lock ends before the shell is called, so a shell function that leads back to
        // check_for_update does not wait for a mutex held here.
        std::lock_guard lock(announced_mutex_);
        if (announced_ && announced_->first == version) {
            auto since = now - announced_->second;
            // The same version stays quiet for 86400 s, one day before scaling. A clock that was
            // set back makes `since` negative, which counts as due. Another version is announced
            // at once.
            if (since >= 0s && since < core::services::scaled(86400s)) return;
        }
        announced_ = {version, now};
    }
    log().info("updater: Jorv {} is available (running {})", version, current_);
    if (shell_.emit_to_main) shell_.emit_to_main("update-available", info.dump());
    if (shell_.show_main) shell_.show_main();
    if (shell_.notify)
        shell_.notify(i18n::tr("Update available"),
                      i18n::fill(i18n::tr("Jorv {version} is ready to install."),
                                 {{"version", display_version(version)}}));
}

void Updater::start_background_checks() {
    background_ = std::jthread([this](std::stop_token stop) { background(std::move(stop)); });
}

void Updater::background(std::stop_token stop) {
    // Gives true when the full time has passed and false on a stop. The predicate stays false so
    // that a stray wake-up does not shorten the wait.
    auto sleep = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(sleep_mutex_);
        return !sleep_.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    };
    if (!sleep(core::services::scaled(20s))) return;
    std::optional<std::chrono::system_clock::time_point> last;
    do {
        auto now = clocks_.wall();
        // The loop wakes every 600 s but checks every 3600 s, so before scaling the wake-ups at 10
        // to 50 minutes after a check do nothing. A wall clock set back also makes a check due.
        bool due = !last || now < *last || now - *last >= core::services::scaled(3600s);
        if (due && (!shell_.checks_enabled || shell_.checks_enabled()) && !installing_) {
            // Set before the check, so a failed one also waits the full interval. When checks are
            // switched off or an install is running, `last` keeps its value and the next wake-up
            // tries again.
            last = now;
            auto r = check_now();
            if (!r)
                log().warn("updater: check failed: {}", r.error());
            else if (!*r)
                log().info("updater: up to date");
            else
                announce(**r);
        }
    } while (sleep(core::services::scaled(600s)));
}

core::Failure Updater::install() {
    // The exchange tests and sets in one step, so of two calls at once just one goes on. The
    // refused call returns without touching the flags of the running one.
    if (installing_.exchange(true)) return core::Failure::words(i18n::tr(kBusy));
    std::optional<Release> release;
    {
        std::lock_guard lock(found_mutex_);
        // A copy is taken because a background check may replace found_ during the download.
        release = found_;
    }
    core::Failure error;
    if (!release) {
        if (!has_update_key()) {
            error = core::Failure::words(i18n::tr(kNoKey));
        } else if (auto r = check_now(); !r) {
            error = core::Failure::words(r.error());
        } else if (!*r) {
            error = core::Failure::words(i18n::tr(kUpToDate));
        } else {
            std::lock_guard lock(found_mutex_);
            release = found_;
        }
    }
    if (error.text.empty() && release) error = install_found(*release);
    {
        std::lock_guard lock(cancel_mutex_);
        // Covers the ways out of install_found that leave the flag set, such as a failed download.
        // It must come before installing_ is released, or it could clear the flag of the next
        // install.
        cancellable_ = false;
    }
    // Tested first because a cancelled install has a text too and would otherwise be logged as a
    // warning.
    if (error.is(core::FailureKind::Cancelled))
        log().info("updater: download cancelled");
    else if (!error.text.empty())
        log().warn("updater: {}", error.text);
    installing_ = false;
    return error;
}

core::Failure Updater::install_found(const Release& release) {
    // The tree and the key are settled before the download, so a copy that cannot update itself
    // fetches nothing.
    auto tree = self_updating_tree(program_);
    if (!tree) return core::Failure::words(i18n::tr(kNotSelfUpdating));
    auto key = parse_public_key(core::services::current().update_public_key);
    if (!key) return core::Failure::words(key.error());
    log().info("updater: downloading Jorv {}", release.version);
    // Every return below drops this file, which closes and deletes it.
    TempFile archive(data_dir_);
    if (archive.fd() < 0)
        return core::Failure::words("cannot keep the update: " + std::string(std::strerror(errno)));
    // The download itself races the cancel signal and the stall watchdog.
    cancel_requested_ = false;
    {
        std::lock_guard lock(cancel_mutex_);
        // Opened only after cancel_requested_ was reset; in the other order a cancel arriving in
        // between would be wiped out.
        cancellable_ = true;
    }
    std::mutex progress_mutex;
    // The stall clock starts before the request, so a server that sends nothing at all is caught
    // as well.
    auto last_chunk = clocks_.steady();
    std::optional<std::chrono::steady_clock::time_point> last_event;
    bool stalled = false;
    auto on_chunk = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
        std::lock_guard lock(progress_mutex);
        auto now = clocks_.steady();
        last_chunk = now;
        // The first chunk is reported at once and later ones at least 150 ms apart: chunks at 0,
        // 100 and 160 ms give events at 0 and 160.
        if (!last_event || now - *last_event >= kProgressGap) {
            last_event = now;
            if (shell_.progress) shell_.progress(update_progress(downloaded, total, false).dump());
        }
        return !cancel_requested_;
    };
    auto go_on = [&] {
        if (cancel_requested_) return false;
        std::lock_guard lock(progress_mutex);
        // Measured on the steady clock, so a change of the system time does not look like a stall.
        // Once set, `stalled` stays set and picks the error text below.
        if (clocks_.steady() - last_chunk > core::services::scaled(60s)) stalled = true;
        return !stalled;
    };
    auto size = fetch_to_fd(network(), release.url, archive.fd(), {0ms, kMaxArchive}, on_chunk, go_on);
    if (!size) {
        // The cancel and the stall are asked about first, because the fetch's own error would not
        // name the real cause.
        if (cancel_requested_) return core::Failure(core::FailureKind::Cancelled, std::string(kCancelled));
        if (stalled) return core::Failure::words(i18n::tr(kStalled));
        return core::Failure::words(user_error(size.error()));
    }
    auto comment = verify_file(*key, archive.path(), release.signature);
    if (!comment) return core::Failure::words(comment.error());
    // The signature vouches for the bytes and for the version in its trusted comment: a feed that offers
    // an older signed archive as a newer version is refused.
    auto signed_as = signed_version(*comment);
    // The texts must be identical: "2.1" in the comment and "2.1.0" in the feed are refused,
    // although compare_versions ranks them equal.
    if (!signed_as || *signed_as != release.version) return core::Failure::words(std::string(kOtherVersion));
    if (compare_versions(*signed_as, current_) != std::strong_ordering::greater)
        return core::Failure::words(std::string(kNotNewer));
    {
        std::lock_guard lock(cancel_mutex_);
        // From here on cancel() answers false. It sets its request under this same mutex, so a
        // request that got true is seen by the test below, and none can slip in after it.
        cancellable_ = false;
    }
    if (cancel_requested_) return core::Failure(core::FailureKind::Cancelled, std::string(kCancelled));
    if (shell_.progress) shell_.progress(update_progress(*size, *size, true).dump());
    // Unpacking comes before the engine stops, so a damaged or oversized archive costs no
    // interruption; unpack removes its own staging folder on failure.
    if (auto u = unpack(archive.path(), staging_of(*tree), kMaxUnpacked); !u)
        return core::Failure::words(u.error());
    if (shell_.stop_engine) shell_.stop_engine();
    log().info("updater: installing Jorv {}", release.version);
    if (auto s = swap_in(*tree); !s) {
        std::error_code ec;
        // The exchange did not happen, so staging still holds the new version. It is dropped and
        // the engine goes on with the old tree.
        fs::remove_all(staging_of(*tree), ec);
        if (shell_.resume_engine) shell_.resume_engine();
        return core::Failure::words(s.error());
    }
    // The run ends and the new program takes its place; the call is never answered.
    if (shell_.restart) shell_.restart(*tree / "bin" / "jorv");
    // Reached when no restart function is set or it returns; the empty text counts as success in
    // install.
    return {};
}

}  // namespace jorv::app::updater
