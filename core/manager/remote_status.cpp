#include "core/manager/remote_status.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "common/log.hpp"
#include "common/text.hpp"

namespace jorv::core::remote_status {
namespace {

std::optional<std::uint64_t> leading_number(std::string_view piece) {
    std::size_t n = 0;
    while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::uint64_t v = 0;
    auto r = std::from_chars(piece.data(), piece.data() + n, v);
    if (r.ec != std::errc()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    auto s = common::text::trim(text);
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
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

bool version_older(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return false;
    auto n = std::max(va->size(), vb->size());
    va->resize(n, 0);
    vb->resize(n, 0);
    return *va < *vb;
}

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
        out.doc.check_minutes =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(m->get<std::uint64_t>(), 60));
    }
    return out;
}

bool locks(const StatusDoc& doc, std::string_view version) {
    if (doc.maintenance) return true;
    return doc.min_version && version_older(version, *doc.min_version);
}

}  // namespace jorv::core::remote_status

namespace jorv::core {

RemoteStatus::RemoteStatus(std::unique_ptr<Mediator> mediator, std::string version)
    : m_(std::move(mediator)), version_(std::move(version)) {}

void RemoteStatus::restore() {
    auto text = m_->stored("remote_status");
    if (!text) return;
    auto persisted = remote_status::read_persisted(*text);
    if (!persisted || persisted->fetched_at < 1) return;
    auto& log = common::log::get("manager");
    auto age = m_->wall_ms() - persisted->fetched_at;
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
    v.checked_at = checked_at_;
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

}  // namespace jorv::core
