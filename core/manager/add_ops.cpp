// Adding downloads: the add's effects, after the adding plan decided what it adds.
#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "core/adds/adds.hpp"
#include "core/adds/plan.hpp"
#include "core/filename.hpp"
#include "core/manager/records.hpp"
#include "core/util.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The add's collision rule: the plain name stays unless another download holds it, or a file is there
// and the action is not overwrite; a leftover part file alone does not force numbering.
fs::path choose_path(const fs::path& folder, const std::string& name, DuplicateAction action,
                     const util::PathClaims& view) {
    auto plain = folder / name;
    bool needs_new = view.path_taken_by_other(std::nullopt, plain) ||
                     (entry_exists(plain) && action != DuplicateAction::Overwrite);
    if (!needs_new) return plain;
    auto ext = util::ext_of(name);
    std::string_view stem = name;
    if (!ext.empty()) stem.remove_suffix(ext.size() + 1);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")";
        if (!ext.empty()) candidate += "." + ext;
        auto p = folder / candidate;
        if (util::path_is_free(p, view, std::nullopt)) return p;
    }
    return folder / (util::random_hex(4) + "-" + name);
}

// What a record keeps of an add's request: what may reach the HTTP client, and nothing left empty.
RequestContext kept_request(const RequestContext& given) {
    auto r = adds::valid_request(given);
    r.referer = non_empty(std::move(r.referer));
    r.cookies = non_empty(std::move(r.cookies));
    r.user_agent = non_empty(std::move(r.user_agent));
    r.post_data = non_empty(std::move(r.post_data));
    r.user = non_empty(std::move(r.user));
    return r;
}

}  // namespace

// ---- the add ----------------------------------------------------------------------------------------

std::optional<std::uint64_t> Inner::find_by_url(std::string_view text) const {
    std::lock_guard lock(records_->mutex);
    return records_->find_by_url(text);
}

std::expected<std::uint64_t, Failure> Inner::add(AddRequest req) {
    if (auto admitted = admit_work(); !admitted) return std::unexpected(std::move(admitted.error()));
    auto parsed = adds::validate_url(req.url);
    if (!parsed) return std::unexpected(Failure::words(parsed.error()));
    // A login inside the address never reaches the record: the user name goes to `user`, the password to
    // the secret store, and the address is kept without them.
    if (parsed->has_credentials()) {
        std::string user = common::url::percent_decode_lossy(parsed->username());
        std::string password = common::url::percent_decode_lossy(parsed->password());
        if (!req.user && !user.empty()) req.user = user;
        if ((!req.password || req.password->empty()) && !password.empty()) {
            req.password = password;
            if (!req.user) req.user = std::string();
        }
        auto bare = adds::validate_url(common::url::without_credentials(*parsed));
        if (!bare) return std::unexpected(Failure::words(bare.error()));
        parsed = std::move(bare);
    }
    const std::string address = parsed->href();
    auto settings = this->settings();
    const DuplicateAction action = req.duplicate_action.value_or(settings.duplicate_action);

    if (action == DuplicateAction::Resume) {
        if (auto existing = find_by_url(address)) {
            auto rec = record(*existing);
            if (req.start_now && (!rec || rec->status != DownloadStatus::Completed)) start({*existing});
            return *existing;
        }
    }

    auto plan = adds::plan(req, address, settings);
    if (plan.remembered) store_settings(std::move(*plan.remembered));
    const Kind kind = plan.kind;
    const std::string& folder = plan.folder;
    const std::string& name = plan.file_name;

    DownloadRecord rec;
    rec.url = address;
    if (req.size_hint && *req.size_hint != 0 && (kind == Kind::Http || kind == Kind::Site))
        rec.size = req.size_hint;
    rec.status = DownloadStatus::Stopped;
    rec.max_connections = plan.connections;
    rec.category = plan.category;
    rec.save_dir = folder;
    rec.description = req.description.value_or(std::string());
    keep_request(rec, kept_request(req));
    rec.kind = kind;
    rec.page_url = req.page_url;
    rec.mime = req.mime;
    rec.media_variant = req.media_variant;
    rec.media_audio = req.media_audio;
    rec.media_label = req.media_label;
    rec.media_audio_only = plan.audio_only;
    rec.name_locked = plan.name_locked;
    rec.play_while_downloading = req.play_while_downloading;
    rec.added_at = time_->wall_ms();

    {
        std::lock_guard lock(records_->mutex);
        rec.id = records_->next_id++;
    }
    if (req.user && req.password && !req.password->empty()) {
        secrets_->set("download:" + std::to_string(rec.id), *req.password);
    } else if (req.user) {
        // An id can come round again after an add that was never saved (the program quit on a full
        // disk): that add's password must not become this one's.
        secrets_->remove("download:" + std::to_string(rec.id));
    }

    // The path is reserved until the record is in the list, and checked once more under the records
    // lock, so two adds (or an add and a rename) at one moment never get one path.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto held = names_.claim_with(
            [&](const util::PathClaims& view) -> std::optional<fs::path> {
                return choose_path(folder, name, action, view);
            },
            *this, std::nullopt);
        rec.file_name = path_text(held->path().filename());
        // A stream's task settles its output when it first runs: the work folder named now tells it that
        // this add chose to overwrite the file there.
        if (action == DuplicateAction::Overwrite && (kind == Kind::Hls || kind == Kind::Dash))
            rec.temp_path = held->path().string() + ".jorvpart.d";
        store_->save_download(rec);
        std::lock_guard lock(records_->mutex);
        if (records_->path_taken(std::nullopt, held->path()) && attempt + 1 < 100) continue;
        DownloadSlot slot;
        slot.record = rec;
        records_->slots.emplace(rec.id, std::move(slot));
        records_->mark_changed(rec.id);
        break;
    }

    if (req.queue_id && !req.queue_id->empty()) queues_->set_queue({rec.id}, req.queue_id);
    if (req.start_now) launch(rec.id, std::nullopt);
    return rec.id;
}

}  // namespace jorv::core
