/*
 * Keeps the install id and the counters in memory and in a state file, and answers what reports
 * need to know about the system, the language and the environment. Stats::open reads the saved
 * state or makes a new one; after that each change happens under the state lock and is written to
 * disk before the lock is released. An absent state means that nothing is counted. A report works
 * on a snapshot, and mark_report_sent later subtracts what that snapshot carried, so events
 * counted in between are kept.
 */
#include "core/stats/stats.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/services.hpp"
#include "core/stats/crash.hpp"

namespace jorv::core {
namespace {

auto& log() {
    return common::log::get("stats");
}

// Accepts exactly the form new_install_id makes: 36 characters, lower-case hex, dashes at 8, 13,
// 18 and 23. Upper-case digits are refused.
bool is_install_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the UUID's version, 4, and position 19 its variant, whose two top bits 10
    // allow only 8, 9, a or b.
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // Only a read error gives none; an empty file gives an empty text.
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

void Counters::minus(Counters& c, const Counters& sent) {
    // Stops at zero, since an unsigned value would wrap to a huge count: 7 less 5 leaves 2, 3 less
    // 5 leaves 0.
    auto down = [](std::uint64_t& v, std::uint64_t by) { v = v > by ? v - by : 0; };
    down(c.completed, sent.completed);
    down(c.failed, sent.failed);
    down(c.browser_connects, sent.browser_connects);
    for (const auto& [name, n] : sent.errors)
        if (auto it = c.errors.find(name); it != c.errors.end()) down(it->second, n);
    // Categories that were reported in full are dropped, so the map and the state file hold only
    // what is still to be sent.
    std::erase_if(c.errors, [](const auto& e) { return e.second == 0; });
}

namespace stats {

std::optional<std::string> blocked() {
    // Being set is enough here, whatever the value. JORV_NO_STATS below needs "1" or "true", with
    // case and surrounding white space ignored.
    if (std::getenv("JORV_SELFTEST")) return std::string("JORV_SELFTEST is set");
    if (const char* v = std::getenv("JORV_NO_STATS")) {
        auto word = common::text::ascii_lower(common::text::trim_white_space(v));
        if (word == "1" || word == "true") return std::string("JORV_NO_STATS is set");
    }
    return std::nullopt;
}

// Compares the exact code: "en" is known, while "EN" and "en-US" are not.
std::optional<std::string> known_lang(std::string_view text) {
    for (std::string_view code : {"en", "hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"})
        if (text == code) return std::string(code);
    return std::nullopt;
}

std::optional<std::string> new_install_id() {
    unsigned char b[16];
    if (::getentropy(b, sizeof b) != 0) return std::nullopt;
    // Puts the version into the high half of byte 6 (0xab becomes 0x4b) and the variant into the
    // top two bits of byte 8 (0xff becomes 0xbf). Without these bits is_install_id would refuse
    // the id when the file is read again.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    auto hex = common::text::to_hex(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

// Has to be asked before this run creates its database, or the answer is true for a new install
// too. A missing or empty backups folder counts as not used.
bool used_before(const std::filesystem::path& app_dir) {
    std::error_code ec;
    if (std::filesystem::exists(app_dir / "jorv.db", ec)) return true;
    std::filesystem::directory_iterator it(app_dir / "backups", ec);
    return !ec && it != std::filesystem::directory_iterator();
}

std::optional<StatsState> read_state(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    auto state = common::json::read<StatsState>(*text);
    // A damaged file or a malformed id counts as no state at all, so Stats::open replaces it with
    // a new install id.
    if (!state || !is_install_id(state->id)) return std::nullopt;
    return std::move(*state);
}

std::string state_text(const StatsState& state) {
    return common::json::write_pretty(state);
}

// Readers see either the old file or the complete new one, since the text goes to a temporary file
// that the rename puts in place. On failure the previous state file stays.
std::expected<void, std::string> write_state(const std::filesystem::path& path, const StatsState& state) {
    auto text = state_text(state);
    auto tmp = path;
    // Replaces ".json", so usage-stats.json is written as usage-stats.json.tmp in the same folder,
    // where a rename can replace the target in one step.
    tmp.replace_extension("json.tmp");
    // Takes the error number as an argument, because the logging and the unlink may change errno.
    auto fail = [&](int err) -> std::expected<void, std::string> {
        auto why = common::fs::error_text(err);
        log().debug("usage statistics: cannot save {}: {}", path.string(), why);
        ::unlink(tmp.c_str());
        return std::unexpected(why);
    };
    auto fd = common::fs::open_private(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) return fail(errno);
    if (int err = common::fs::write_all(fd.get(), text); err != 0) return fail(err);
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

std::optional<std::string> os_version_from(std::string_view text) {
    auto t = common::text::trim_white_space(text);
    std::vector<std::uint32_t> parts;
    while (true) {
        auto dot = t.find('.');
        auto piece = t.substr(0, dot);
        std::uint32_t v = 0;
        auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // A piece must be a number from end to end that fits 32 bits, so "12a", "1..2" and "12."
        // all give none.
        if (piece.empty() || r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
        parts.push_back(v);
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    if (parts.size() == 1) return std::to_string(parts[0]) + ".0";
    std::string out;
    // Pieces are rebuilt from their numbers, so leading zeros go: "24.04" gives "24.4". At most
    // three are kept, though a fourth must still have been a number.
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) out += (i ? "." : "") + std::to_string(parts[i]);
    return out;
}

// Goes through the os-release text line by line; a key that appears twice keeps its last value. A
// missing or non-numeric VERSION_ID or an empty machine name gives none, while a missing ID only
// leaves os_release unset.
std::optional<Platform> platform_from(std::string_view os_release, std::string_view machine) {
    std::optional<std::string> version, id;
    while (!os_release.empty()) {
        auto nl = os_release.find('\n');
        auto line = common::text::trim_white_space(os_release.substr(0, nl));
        os_release.remove_prefix(nl == std::string_view::npos ? os_release.size() : nl + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);
        // Strips one pair of matching quotes. The size check keeps a lone quote from being taken
        // as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == "VERSION_ID") version = std::string(value);
        if (key == "ID") id = std::string(value);
    }
    if (!version) return std::nullopt;
    auto normal = os_version_from(*version);
    if (!normal || machine.empty()) return std::nullopt;
    Platform p;
    p.os = "linux";
    p.os_version = *normal;
    if (id && !id->empty()) p.os_release = *id;
    p.arch = std::string(machine);
    return p;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view bundle_id) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the home folder used instead.
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / bundle_id;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".local/share" / bundle_id;
}

}  // namespace stats

std::optional<Platform> Platform::current() {
    // A static local is initialized once even with several threads calling, and a failure is kept
    // just like a result.
    static const std::optional<Platform> once = [] {
        utsname u{};
        if (::uname(&u) != 0) return std::optional<Platform>();
        auto text = read_file("/etc/os-release");
        if (!text) text = read_file("/usr/lib/os-release");
        if (!text) return std::optional<Platform>();
        return stats::platform_from(*text, u.machine);
    }();
    return once;
}

// ---- Stats ------------------------------------------------------------------------------------------

std::unique_ptr<Stats> Stats::open(const std::filesystem::path& app_dir, bool enabled, bool used_before) {
    // The constructor is private, out of reach of std::make_unique.
    std::unique_ptr<Stats> s(new Stats());
    s->blocked_ = stats::blocked();
    if (enabled && s->blocked_)
        log().info("usage statistics: nothing is sent by this run ({})", *s->blocked_);
    s->state_path_ = app_dir / "usage-stats.json";
    s->crash_dir_ = app_dir / "crashes";
    s->endpoint_ = services::current().stats_url;
    s->platform_ = Platform::current();
    // A blocked run returns before the state file is read, written or deleted, so the install id
    // is still there for a later run that is not blocked.
    if (s->blocked_) return s;
    if (!enabled) {
        // Starting with statistics off deletes what an earlier run left. It comes before the lock
        // below because set_enabled takes the same non-recursive mutex.
        s->set_enabled(false);
        return s;
    }
    std::lock_guard lock(s->state_mutex_);
    if (auto state = stats::read_state(s->state_path_))
        s->state_ = std::move(*state);
    else
        s->make_state(used_before ? StatsOrigin::Existing : StatsOrigin::New);
    return s;
}

// The caller holds state_mutex_. A failed write is only logged: this run counts on in memory, and
// each later change tries to save the whole state again.
void Stats::make_state(StatsOrigin origin) {
    auto id = stats::new_install_id();
    if (!id) {
        log().warn("usage statistics: no random number for an install id; staying off");
        return;
    }
    StatsState state;
    state.id = std::move(*id);
    state.origin = origin;
    (void)stats::write_state(state_path_, state);
    state_ = std::move(state);
}

// Turning off discards the id, the counters and the crash records, so turning on again starts from
// zero with an id unrelated to the old one.
bool Stats::set_enabled(bool on) {
    std::lock_guard lock(state_mutex_);
    if (on) {
        if (state_ || blocked_) return false;
        make_state(StatsOrigin::Existing);
        return state_.has_value();
    }
    // Cleared under the lock before the file goes, so a count arriving later finds no state and
    // cannot write the file back.
    state_.reset();
    std::error_code ec;
    if (std::filesystem::remove(state_path_, ec))
        log().info("usage statistics off: install id deleted");
    else if (ec)
        log().warn("usage statistics: cannot delete {}: {}", state_path_.string(), ec.message());
    crash::clear(crash_dir_);
    return false;
}

// Runs f on the state and saves the result under one lock, so the writes reach the disk in the
// order of the changes. Without a state f is not run, which lets the note methods be called while
// statistics are off.
template <class F>
void Stats::change(F&& f) {
    std::lock_guard lock(state_mutex_);
    if (!state_) return;
    f(*state_);
    (void)stats::write_state(state_path_, *state_);
}

void Stats::note_completed() {
    change([](StatsState& s) { ++s.counters.completed; });
}

void Stats::note_failed(std::string_view category) {
    change([category](StatsState& s) {
        ++s.counters.failed;
        // A category seen for the first time starts at zero. Its name is not checked here;
        // build_report leaves out unknown ones.
        ++s.counters.errors[std::string(category)];
    });
}

void Stats::note_browser_connected() {
    change([](StatsState& s) { ++s.counters.browser_connects; });
}

void Stats::set_lang(std::string_view code) {
    auto known = stats::known_lang(code);
    if (!known) return;
    std::lock_guard lock(state_mutex_);
    // An unchanged language costs no write, which is why this does not go through change().
    if (!state_ || state_->lang == *known) return;
    state_->lang = *known;
    (void)stats::write_state(state_path_, *state_);
}

std::optional<StatsState> Stats::snapshot() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool Stats::has_state() const {
    std::lock_guard lock(state_mutex_);
    return state_.has_value();
}

void Stats::mark_report_sent(const std::string& today, const std::string& id, const Counters& sent,
                             bool is_daily) {
    std::lock_guard lock(state_mutex_);
    // Statistics may have been turned off and on again while the report was under way. The new
    // id's state must then not be marked or reduced by the old id's report.
    if (!state_ || state_->id != id) return;
    state_->first_run_sent = true;
    state_->last_day = today;
    // Other events carry no counters, so only a daily report takes any away. With 5 completed in
    // the snapshot and 7 now, 2 stay for the next one.
    if (is_daily) Counters::minus(state_->counters, sent);
    (void)stats::write_state(state_path_, *state_);
}

std::string Stats::endpoint() const {
    std::lock_guard lock(endpoint_mutex_);
    return endpoint_;
}

std::optional<Platform> Stats::platform() const {
    std::lock_guard lock(platform_mutex_);
    return platform_;
}

void Stats::wake() {
    std::function<void()> waker;
    {
        std::lock_guard lock(wake_mutex_);
        if (!waker_) {
            // A flag and not a count: three calls before a waker is set lead to one wake-up.
            wake_pending_ = true;
            return;
        }
        waker = waker_;
    }
    // Called on a copy after the lock is released, so a waker that itself calls wake or set_waker
    // does not deadlock.
    waker();
}

void Stats::set_waker(std::function<void()> waker) {
    bool pending = false;
    {
        std::lock_guard lock(wake_mutex_);
        waker_ = waker;
        // Taken and cleared under the same lock that stores the waker, so a concurrent wake either
        // leaves the flag for this call or finds the waker already set.
        pending = std::exchange(wake_pending_, false);
    }
    if (pending && waker) waker();
}

}  // namespace jorv::core
