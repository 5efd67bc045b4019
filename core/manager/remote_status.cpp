/*
 * Turns a small JSON status document into a lock on the whole service, either for maintenance or
 * because the running version is below the required minimum. A fetched text goes through parse()
 * into a StatusDoc, and apply() stores it, compares it with the held one and switches the lock;
 * note_fetch_error() handles a poll that failed, and restore() brings back the stored state at
 * start. The document, check time, last error and address share one mutex, while the lock flag is
 * a separate atomic. view() takes that mutex, so the methods release it before they emit a view or
 * unlock.
 */
#include "core/manager/remote_status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace jorv::core::remote_status {
namespace {

// Reads the digits at the front and ignores what follows: "12rc1" gives 12, while "rc1" gives
// nothing.
std::optional<std::uint64_t> leading_number(std::string_view piece) {
    std::size_t n = 0;
    while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + n, v);
    // Reached when the digits do not fit 64 bits; such a piece counts as having no number.
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

// The first n characters (Unicode scalar values).
std::string first_chars(std::string_view text, std::size_t n) {
    // `pos` moves by whole characters while `count` keeps the limit, so the cut cannot fall inside
    // a multi-byte character.
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < n) {
        common::utf8::next(text, pos);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

// A missing, non-string or blank field comes back as unset. White space is trimmed before the
// limit is applied, so padding does not use it up.
std::optional<std::string> text_field(const nlohmann::json& d, const char* key, std::size_t limit) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    auto trimmed = common::text::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return first_chars(trimmed, limit);
}

bool http_address(std::string_view text) {
    auto url = common::url::parse(text);
    if (!url) return false;
    auto scheme = common::text::ascii_lower(url->scheme());
    return scheme == "http" || scheme == "https";
}

// Unset fields are written as null, which read_persisted() takes as unset again.
nlohmann::ordered_json doc_json(const StatusDoc& doc) {
    auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["status"] = doc.maintenance ? "maintenance" : "ok";
    j["title"] = opt(doc.title);
    j["message"] = opt(doc.message);
    j["minVersion"] = opt(doc.min_version);
    j["updateUrl"] = opt(doc.update_url);
    j["checkMinutes"] =
        doc.check_minutes ? nlohmann::ordered_json(*doc.check_minutes) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace

std::string write_persisted(const StatusDoc& doc, std::int64_t fetched_at) {
    nlohmann::ordered_json j;
    j["doc"] = doc_json(doc);
    j["fetchedAt"] = fetched_at;
    return j.dump();
}

// Strict on the whole, lenient on the details: an oversized text, broken JSON or an unknown status
// refuses the document, while a bad optional field is merely dropped.
std::optional<StatusDoc> parse(std::string_view text) {
    if (text.size() > 65'536) return std::nullopt;
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // tests.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto status = v.find("status");
    if (status == v.end() || !status->is_string()) return std::nullopt;
    // Case and surrounding white space do not matter here, so " Maintenance " is accepted.
    auto word =
        common::text::ascii_lower(common::text::trim_white_space(status->get_ref<const std::string&>()));
    StatusDoc doc;
    if (word == "maintenance")
        doc.maintenance = true;
    else if (word != "ok")
        return std::nullopt;
    doc.title = text_field(v, "title", 200);
    doc.message = text_field(v, "message", 2000);
    doc.min_version = text_field(v, "minVersion", 64);
    // A minimum that cannot be read as a version is dropped, so it cannot lock anyone out.
    if (doc.min_version && !parse_version(*doc.min_version)) doc.min_version.reset();
    doc.update_url = text_field(v, "updateUrl", 2000);
    if (doc.update_url && !http_address(*doc.update_url)) doc.update_url.reset();
    if (auto m = v.find("checkMinutes"); m != v.end() && m->is_number()) {
        double minutes = m->get<double>();
        // Rounding and clamping come before the cast, so the value always fits: 0.2 becomes 1, 7.5
        // becomes 8 and 500 becomes 60.
        if (std::isfinite(minutes))
            doc.check_minutes = static_cast<std::uint32_t>(std::clamp(std::round(minutes), 1.0, 60.0));
    }
    return doc;
}

bool is_loopback(std::string_view text) {
    auto url = common::url::parse(text);
    if (!url || !url->has_host()) return false;
    auto host = url->hostname();
    if (common::text::iequals(host, "localhost") || host == "[::1]") return true;
    // The parser writes every IPv4 form as four dotted numbers.
    if (url->host_type() != common::url::HostType::Ipv4) return false;
    auto dot = host.find('.');
    return host.substr(0, dot) == "127";
}

// On success returns the address as the parser writes it, not the text given; on failure, a
// message saying why. Plain http passes only if the caller allows it and the host is loopback.
std::expected<std::string, std::string> validate_url(std::string_view text, bool allow_loopback_http) {
    auto url = common::url::parse(common::text::trim_white_space(text));
    if (!url) return std::unexpected("invalid status URL: " + common::url::to_string(url.error()));
    auto scheme = url->scheme();
    if (scheme == "https") return url->href();
    if (scheme == "http") {
        if (allow_loopback_http && is_loopback(url->href())) return url->href();
        return std::unexpected(std::string(
            "the status URL must use https:// (http:// only for 127.0.0.1 / localhost in tests)"));
    }
    return std::unexpected("unsupported status URL scheme " + std::string(scheme) + "://");
}

std::chrono::milliseconds poll_wait(const std::optional<StatusDoc>& doc) {
    using namespace std::chrono;
    // Before any document is known the wait is five minutes, the same as for a document that names
    // no interval.
    if (!doc) return seconds(300);
    auto minutes = doc->check_minutes.value_or(5);
    // parse() gives at least 1, but a stored document can carry 0; without this case the poll
    // would repeat with no pause.
    if (minutes == 0) return seconds(60);
    return duration_cast<milliseconds>(std::chrono::minutes(std::min<std::uint32_t>(minutes, 60)));
}

// Gives the numbers between the dots: "v1.4.2-beta" becomes 1, 4, 2. Only the first piece must
// start with a digit; later ones without a number count as 0, so "1.x.3" becomes 1, 0, 3.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    auto s = common::text::trim(text);
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Pre-release and build suffixes are cut off, so "2.0-rc1" compares equal to "2.0".
    if (auto cut = s.find_first_of("+-"); cut != std::string_view::npos) s = s.substr(0, cut);
    std::vector<std::uint64_t> out;
    while (true) {
        auto dot = s.find('.');
        auto piece = s.substr(0, dot);
        auto n = leading_number(piece);
        if (out.empty() && !n) return std::nullopt;
        out.push_back(n.value_or(0));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

// Compares number by number, so 1.9 is older than 1.10. If either text is unreadable the answer is
// false, which keeps a bad version from causing a lock.
bool version_older(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return false;
    auto n = std::max(va->size(), vb->size());
    // Without the zeros the shorter list would sort first, and 1.2 would count as older than
    // 1.2.0.
    va->resize(n, 0);
    vb->resize(n, 0);
    return *va < *vb;
}

// Reads back what write_persisted() wrote. A missing part is tolerated, but a part of the wrong
// type refuses the whole record.
std::optional<PersistedStatus> read_persisted(std::string_view text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    PersistedStatus out;
    if (auto it = v.find("fetchedAt"); it != v.end()) {
        if (!it->is_number_integer()) return std::nullopt;
        out.fetched_at = it->get<std::int64_t>();
    }
    auto it = v.find("doc");
    if (it == v.end()) return out;
    if (!it->is_object()) return std::nullopt;
    const auto& d = *it;
    // A missing or null status reads as no maintenance. The words are matched exactly, since
    // doc_json() writes them in this form.
    if (auto s = d.find("status"); s != d.end() && !s->is_null()) {
        if (!s->is_string()) return std::nullopt;
        auto word = s->get<std::string>();
        if (word == "maintenance")
            out.doc.maintenance = true;
        else if (word != "ok")
            return std::nullopt;
    }
    auto text_of = [&d](const char* key) -> std::optional<std::string> {
        auto f = d.find(key);
        if (f == d.end() || !f->is_string()) return std::nullopt;
        return f->get<std::string>();
    };
    out.doc.title = text_of("title");
    out.doc.message = text_of("message");
    out.doc.min_version = text_of("minVersion");
    out.doc.update_url = text_of("updateUrl");
    if (auto m = d.find("checkMinutes"); m != d.end() && m->is_number_unsigned()) {
        // The cap is applied in 64 bits before narrowing; otherwise 4294967301 would wrap round to
        // 5 instead of becoming 60.
        out.doc.check_minutes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(m->get<std::uint64_t>(), 60));
    }
    return out;
}

// Maintenance locks every version; otherwise only a version below the stated minimum is locked.
bool locks(const StatusDoc& doc, std::string_view version) {
    if (doc.maintenance) return true;
    return doc.min_version && version_older(version, *doc.min_version);
}

}  // namespace jorv::core::remote_status

namespace jorv::core {

RemoteStatus::RemoteStatus(std::unique_ptr<Mediator> mediator, std::string version,
                           std::unique_ptr<Runner> runner)
    : m_(std::move(mediator)), version_(std::move(version)), runner_(std::move(runner)) {}

// Applies the last stored document without waiting for a fetch. It ends in a lock or in resuming
// the paused downloads, but does neither when nothing usable is stored.
void RemoteStatus::restore() {
    auto text = m_->stored("remote_status");
    if (!text) return;
    auto persisted = remote_status::read_persisted(*text);
    if (!persisted || persisted->fetched_at < 1) return;
    auto& log = common::log::get("manager");
    auto age = m_->wall_ms() - persisted->fetched_at;
    // An old maintenance notice must not lock for ever if the status cannot be fetched again. Only
    // that flag is cleared: a minimum version in the same document can still lock below.
    if (persisted->doc.maintenance && age > remote_status::kMaintenanceLapseMs) {
        log.warn("remote status: the maintenance notice was last confirmed over 72 hours ago; not locking");
        persisted->doc.maintenance = false;
    }
    const bool locks = remote_status::locks(persisted->doc, version_);
    {
        std::lock_guard lock(mutex_);
        doc_ = persisted->doc;
        checked_at_ = persisted->fetched_at;
    }
    if (locks) {
        log.info("remote status: still locked from the last run");
        locked_.store(true, std::memory_order_seq_cst);
        m_->lock_changed(true);
        return;
    }
    m_->resume_paused_downloads();
}

ServiceLock RemoteStatus::view() const {
    ServiceLock v;
    v.locked = locked();
    v.app_version = version_;
    std::lock_guard lock(mutex_);
    v.enabled = status_url_.has_value();
    v.checked_at = checked_at_;
    v.last_error = last_error_;
    // The reason is worked out from the held document, with maintenance named first when both
    // reasons apply.
    if (doc_) {
        const auto& d = *doc_;
        if (d.maintenance)
            v.reason = LockReason::Maintenance;
        else if (d.min_version && remote_status::version_older(version_, *d.min_version))
            v.reason = LockReason::Update;
        v.title = d.title;
        v.message = d.message;
        v.update_url = d.update_url;
        v.min_version = d.min_version;
    }
    return v;
}

void RemoteStatus::apply(const StatusDoc& doc) {
    // A clock set before 1970 gives 0 instead of a negative time, and restore() ignores a record
    // with such a time.
    auto now = std::max<std::int64_t>(m_->wall_ms(), 0);
    m_->store("remote_status", remote_status::write_persisted(doc, now));
    bool changed;
    {
        std::lock_guard lock(mutex_);
        // Must be worked out before the fields are overwritten. A cleared error counts as a change
        // too, so that listeners stop showing it; a newer check time alone does not.
        changed = !doc_ || *doc_ != doc || last_error_.has_value();
        doc_ = doc;
        checked_at_ = now;
        last_error_.reset();
    }
    const bool locks = remote_status::locks(doc, version_);
    // Pausing and the lock notices happen only when the lock begins. A document that confirms the
    // present state falls through to the last branch and emits only if something changed.
    if (locks && !locked()) {
        common::log::get("manager").warn("remote status: locking ({})",
                                         doc.maintenance ? "maintenance" : "update");
        // The flag goes up before pause(), so code that asks locked() during the pausing already
        // sees the lock.
        locked_.store(true, std::memory_order_seq_cst);
        pause();
        m_->lock_changed(true);
        m_->push_config();
        m_->emit(view());
    } else if (!locks && locked()) {
        unlock();
    } else if (changed) {
        m_->emit(view());
    }
}

// Call without the mutex held, since view() takes it. The flag is cleared before the resume is
// spawned, so the resumed work does not meet the old lock.
void RemoteStatus::unlock() {
    common::log::get("manager").warn("remote status: unlocking");
    locked_.store(false, std::memory_order_seq_cst);
    m_->lock_changed(false);
    m_->push_config();
    m_->spawn_status_resume();
    m_->emit(view());
}

// A failed poll keeps the held document and its check time, so an existing lock stays. The one
// exception is a maintenance notice that has gone unconfirmed for too long.
void RemoteStatus::note_fetch_error(const std::string& text) {
    auto& log = common::log::get("manager");
    log.info("remote status: {}", text);
    bool changed;
    bool lapsed = false;
    bool update_lock = false;
    {
        std::lock_guard lock(mutex_);
        // Polls that keep failing with the same text count as no change and emit nothing new.
        changed = last_error_ != text;
        last_error_ = text;
        if (doc_ && checked_at_ && doc_->maintenance) {
            auto now = m_->wall_ms();
            // Saturating: a clock far behind the stored time gives no age at all.
            auto age = now > *checked_at_ ? now - *checked_at_ : 0;
            if (age > remote_status::kMaintenanceLapseMs) {
                doc_->maintenance = false;
                lapsed = true;
                // A version lock does not lapse with time, so this notes whether the same document
                // still locks once maintenance is cleared.
                update_lock = doc_->min_version && remote_status::version_older(version_, *doc_->min_version);
            }
        }
    }
    // Done outside the block above because unlock() builds a view under the same mutex. It also
    // emits that view, hence the return before the emit below.
    if (lapsed && !update_lock && locked()) {
        log.warn("remote status: the maintenance notice was last confirmed over 72 hours ago; unlocking");
        unlock();
        return;
    }
    if (changed && locked()) m_->emit(view());
}

bool RemoteStatus::start(std::string address) {
    // The exchange lets exactly one caller through, even when two call at once; a later call
    // returns false and its address is not used.
    if (started_.exchange(true)) return false;
    common::log::get("manager").info("remote status: polling {}", address);
    std::lock_guard lock(mutex_);
    status_url_ = std::move(address);
    return true;
}

void RemoteStatus::disable() {
    // Writes only if something other than an empty object is stored, which spares a needless write
    // when the feature was already off.
    if (auto stored = m_->stored("remote_status"); stored && !stored->empty() && *stored != "{}")
        m_->store("remote_status", "{}");
    {
        std::lock_guard lock(mutex_);
        status_url_.reset();
        checked_at_.reset();
        last_error_.reset();
        doc_.reset();
    }
    // Comes after the fields are cleared, so the view that unlock() emits shows the check as
    // disabled and gives no reason.
    if (locked()) unlock();
}

std::optional<std::string> RemoteStatus::address() const {
    std::lock_guard lock(mutex_);
    return status_url_;
}

std::chrono::milliseconds RemoteStatus::next_wait() const {
    std::lock_guard lock(mutex_);
    return remote_status::poll_wait(doc_);
}

}  // namespace jorv::core
