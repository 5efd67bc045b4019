// Adding downloads: the add itself, pending offers from outside and pending link lists, and their upkeep.
#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "core/adds/adds.hpp"
#include "core/filename.hpp"
#include "core/manager/records.hpp"
#include "core/util.hpp"
#include "core/util_sites.hpp"

namespace jorv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPaused = "Jorv is paused: work is in progress";
constexpr auto kRefreshWindow = std::chrono::seconds(600);
constexpr auto kOfferLifetime = std::chrono::seconds(3600);
constexpr std::size_t kKeptLinkLists = 20;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

bool blank(const std::optional<std::string>& s) {
    return !s || common::text::trim_white_space(*s).empty();
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

bool is_media(Kind k) {
    return k == Kind::Hls || k == Kind::Dash || k == Kind::Site;
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

bool taken_locked(const Inner::Records& r, const fs::path& path) {
    for (const auto& [id, slot] : r.slots) {
        if (slot.record.status == DownloadStatus::Completed) continue;
        auto p = fs::path(slot.record.save_dir) / slot.record.file_name;
        if (p == path || util::same_path(p, path)) return true;
    }
    return false;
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

// Headers that may reach the HTTP client, sorted by name, then value.
std::vector<std::pair<std::string, std::string>> clean_headers(const std::optional<HeaderMap>& map) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!map) return out;
    for (const auto& [name, value] : *map) {
        if (adds::header_ok(name, value)) out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---- the add ----------------------------------------------------------------------------------------

std::optional<std::uint64_t> Inner::find_by_url(std::string_view text) const {
    std::lock_guard lock(records_->mutex);
    for (const auto& [id, slot] : records_->slots) {
        if (slot.record.url == text || (slot.record.final_url && *slot.record.final_url == text)) return id;
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> Inner::add(AddRequest req) {
    if (service_locked()) return fail(kPaused);
    auto parsed = adds::validate_url(req.url);
    if (!parsed) return std::unexpected(parsed.error());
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
        if (!bare) return std::unexpected(bare.error());
        parsed = std::move(bare);
    }
    const std::string address = parsed->href();
    auto settings = this->settings();
    const Kind kind = adds::kind_for(address, req.kind, req.mime);
    const DuplicateAction action = req.duplicate_action.value_or(settings.duplicate_action);

    if (action == DuplicateAction::Resume) {
        if (auto existing = find_by_url(address)) {
            auto rec = record(*existing);
            if (req.start_now && (!rec || rec->status != DownloadStatus::Completed)) start({*existing});
            return *existing;
        }
    }

    std::string name;
    bool name_locked = false;
    if (req.file_name) {
        auto trimmed = common::text::trim_white_space(*req.file_name);
        name = util::sanitize_file_name(trimmed);
        name_locked = !trimmed.empty();
    } else {
        name = util::file_name_from_url(address);
    }
    bool audio_only = false;
    if (is_media(kind)) {
        if (req.media_audio_only) {
            name = adds::audio_file_name(name);
            audio_only = true;
        } else {
            name = adds::media_file_name(name);
        }
    }

    std::size_t cat_index = settings.categories.size();
    if (req.category) {
        for (std::size_t i = 0; i < settings.categories.size(); ++i) {
            if (settings.categories[i].id == *req.category) cat_index = i;
        }
    }
    if (cat_index == settings.categories.size()) {
        const auto& picked =
            settings.category_for(util::ext_of(name), adds::origin_urls(address, req.page_url, req.referer));
        for (std::size_t i = 0; i < settings.categories.size(); ++i) {
            if (&settings.categories[i] == &picked) cat_index = i;
        }
    }
    std::string category_id;
    std::string folder;
    if (cat_index < settings.categories.size()) {
        category_id = settings.categories[cat_index].id;
        // With category folders switched off every category saves into the download folder, as File Info
        // shows it; the category's own folder is kept for when the switch comes back on.
        folder = settings.use_category_folders ? settings.categories[cat_index].save_dir
                                               : settings.default_save_dir;
    } else {
        folder = settings.default_save_dir;
    }
    if (!blank(req.save_dir)) folder = *req.save_dir;
    // A category without a folder would put the file wherever the program happens to run.
    if (folder.empty())
        folder =
            settings.default_save_dir.empty() ? path_text(util::downloads_dir()) : settings.default_save_dir;

    if (req.remember_dir && cat_index < settings.categories.size() &&
        settings.categories[cat_index].save_dir != folder) {
        auto changed = settings;
        changed.categories[cat_index].save_dir = folder;
        store_settings(std::move(changed));
    }

    std::uint32_t connections = settings.max_connections;
    if (req.max_connections) {
        connections = *req.max_connections;
    } else {
        for (const auto& limit : settings.server_limits) {
            if (util::site_matches(limit.pattern, *parsed)) {
                connections = std::clamp<std::uint32_t>(limit.max_connections, 1, 32);
                break;
            }
        }
    }
    connections = std::clamp<std::uint32_t>(connections, 1, 32);

    DownloadRecord rec;
    rec.url = address;
    if (req.size_hint && *req.size_hint != 0 && (kind == Kind::Http || kind == Kind::Site))
        rec.size = req.size_hint;
    rec.status = DownloadStatus::Stopped;
    rec.max_connections = connections;
    rec.category = category_id;
    rec.save_dir = folder;
    rec.description = req.description.value_or(std::string());
    rec.referer = adds::header_value_ok(non_empty(req.referer));
    rec.cookies = adds::header_value_ok(non_empty(req.cookies));
    rec.user_agent = adds::header_value_ok(non_empty(req.user_agent));
    rec.post_data = non_empty(req.post_data);
    rec.user = non_empty(req.user);
    rec.headers = clean_headers(req.headers);
    rec.kind = kind;
    rec.page_url = req.page_url;
    rec.mime = req.mime;
    rec.media_variant = req.media_variant;
    rec.media_audio = req.media_audio;
    rec.media_label = req.media_label;
    rec.media_audio_only = audio_only;
    rec.name_locked = name_locked;
    rec.play_while_downloading = req.play_while_downloading;
    rec.added_at = time_->wall_ms();

    {
        std::lock_guard lock(records_->mutex);
        rec.id = records_->next_id++;
    }
    if (req.user && req.password && !req.password->empty()) {
        secrets_->set("download:" + std::to_string(rec.id), *req.password);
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
        store_->save_download(rec);
        std::lock_guard lock(records_->mutex);
        if (taken_locked(*records_, held->path()) && attempt + 1 < 100) continue;
        DownloadSlot slot;
        slot.record = rec;
        records_->slots.emplace(rec.id, std::move(slot));
        mark_changed(rec.id);
        break;
    }

    if (req.queue_id && !req.queue_id->empty()) set_queue({rec.id}, req.queue_id);
    if (req.start_now) launch(rec.id, std::nullopt);
    return rec.id;
}

// ---- pending offers ---------------------------------------------------------------------------------

std::expected<std::optional<std::uint64_t>, std::string> Inner::offer(AddRequest request,
                                                                      PendingSource source,
                                                                      std::optional<std::string> page_title,
                                                                      bool silent) {
    if (service_locked()) return fail(kPaused);
    if (auto ok = adds::validate_url(request.url); !ok) return std::unexpected(ok.error());

    if (source == PendingSource::Browser) {
        std::optional<std::pair<std::uint64_t, SteadyTime>> armed;
        {
            std::lock_guard lock(refresh_mutex_);
            armed = refresh_;
        }
        if (armed) {
            if (time_->steady_now() - armed->second > kRefreshWindow) {
                std::lock_guard lock(refresh_mutex_);
                if (refresh_ == armed) refresh_.reset();
            } else if (auto target = record(armed->first)) {
                std::string offered =
                    request.file_name ? *request.file_name : util::file_name_from_url(request.url);
                bool same_ext = util::ext_of(offered) == util::ext_of(target->file_name);
                bool same_size = !(request.size_hint && target->size) || *request.size_hint == *target->size;
                if (same_ext && same_size) {
                    {
                        std::lock_guard lock(refresh_mutex_);
                        if (refresh_ == armed) refresh_.reset();
                    }
                    const std::uint64_t id = armed->first;
                    std::optional<DownloadRecord> copy;
                    {
                        std::lock_guard lock(records_->mutex);
                        if (auto* slot = records_->find(id)) {
                            auto& r = slot->record;
                            r.url = request.url;
                            r.final_url.reset();
                            if (auto v = adds::header_value_ok(request.referer)) r.referer = v;
                            if (auto v = adds::header_value_ok(request.cookies)) r.cookies = v;
                            if (auto v = adds::header_value_ok(request.user_agent)) r.user_agent = v;
                            r.error.reset();
                            copy = r;
                            mark_changed(id);
                        }
                    }
                    if (copy) store_->save_download(*copy);
                    emit(CoreEvent{
                        CoreEvent::Toast{"info", "Updated the address of \"" + target->file_name + "\""}});
                    start({id});
                    return std::optional<std::uint64_t>(id);
                }
            }
        }
    }

    auto settings = this->settings();
    if (settings.show_file_info_dialog && !silent) {
        std::uint64_t id = pending_ids_.fetch_add(1);
        PendingEntry entry;
        entry.view.id = id;
        entry.view.url = request.url;
        entry.view.referer = request.referer;
        entry.view.file_name = request.file_name;
        entry.view.size = request.size_hint;
        entry.view.mime = request.mime;
        entry.view.source = source;
        entry.view.page_url = request.page_url;
        entry.view.page_title = std::move(page_title);
        entry.view.kind = request.kind;
        entry.view.has_cookies = request.cookies && !request.cookies->empty();
        entry.request = std::move(request);
        {
            std::lock_guard lock(pending_mutex_);
            entry.created = time_->steady_now();
            pending_.insert_or_assign(id, std::move(entry));
        }
        emit(CoreEvent{CoreEvent::ShowFileInfo{id}});
        return std::optional<std::uint64_t>();
    }
    request.start_now = true;
    auto id = add(std::move(request));
    if (!id) return std::unexpected(id.error());
    return std::optional<std::uint64_t>(*id);
}

std::expected<std::uint64_t, std::string> Inner::new_pending_from_url(std::string_view url,
                                                                      std::optional<std::string> referer,
                                                                      std::optional<std::string> user,
                                                                      std::optional<std::string> password,
                                                                      PendingSource source) {
    if (service_locked()) return fail(kPaused);
    if (auto ok = adds::validate_url(url); !ok) return std::unexpected(ok.error());
    std::uint64_t id = pending_ids_.fetch_add(1);
    PendingEntry entry;
    entry.request.url = std::string(common::text::trim_white_space(url));
    entry.request.referer = referer;
    entry.request.user = std::move(user);
    entry.request.password = std::move(password);
    entry.view.id = id;
    entry.view.url = entry.request.url;
    entry.view.referer = std::move(referer);
    entry.view.source = source;
    {
        std::lock_guard lock(pending_mutex_);
        entry.created = time_->steady_now();
        pending_.insert_or_assign(id, std::move(entry));
    }
    emit(CoreEvent{CoreEvent::ShowFileInfo{id}});
    return id;
}

std::optional<PendingDownload> Inner::get_pending(std::uint64_t id) const {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    return it->second.view;
}

std::optional<std::pair<AddRequest, std::optional<std::string>>> Inner::pending_request(
    std::uint64_t id) const {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    return std::pair{it->second.request, it->second.view.page_title};
}

void Inner::cancel_pending(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
}

std::expected<std::uint64_t, std::string> Inner::confirm_pending(std::uint64_t id, AddRequest request) {
    if (service_locked()) return fail(kPaused);
    std::optional<PendingEntry> entry;
    {
        std::lock_guard lock(pending_mutex_);
        if (auto it = pending_.find(id); it != pending_.end()) {
            entry = std::move(it->second);
            pending_.erase(it);
        }
    }
    // A window that outlived its offer must not add a download the user can no longer see described.
    if (!entry) return fail("this download offer has expired");
    const auto& stored = entry->request;
    if (!request.cookies) request.cookies = stored.cookies;
    if (!request.user_agent) request.user_agent = stored.user_agent;
    if (!request.headers) request.headers = stored.headers;
    if (!request.post_data) request.post_data = stored.post_data;
    if (!request.referer) request.referer = stored.referer;
    if (!request.page_url) request.page_url = stored.page_url;
    if (!request.mime) request.mime = stored.mime;
    if (!request.size_hint) request.size_hint = stored.size_hint;
    if (!request.user) {
        request.user = stored.user;
        request.password = stored.password;
    }
    return add(std::move(request));
}

// ---- pending link lists -----------------------------------------------------------------------------

std::uint64_t Inner::new_pending_links(const std::vector<std::pair<std::string, std::string>>& links,
                                       LinksSource source, AddRequest templ) {
    std::uint64_t id = pending_ids_.fetch_add(1);
    PendingLinks list;
    list.id = id;
    list.source = source;
    list.page_url = templ.page_url;
    list.referer = templ.referer;
    std::unordered_set<std::string> seen;
    for (const auto& [url, text] : links) {
        if (!adds::validate_url(url)) continue;
        if (!seen.insert(url).second) continue;
        PendingLink link;
        link.url = url;
        link.text = text;
        link.file_name = util::file_name_from_url(url);
        link.ext = util::ext_of(link.file_name);
        list.links.push_back(std::move(link));
    }
    {
        std::lock_guard lock(pending_links_mutex_);
        pending_links_.insert_or_assign(id, PendingList{std::move(list), std::move(templ)});
    }
    emit(CoreEvent{CoreEvent::ShowLinks{id}});
    return id;
}

std::optional<PendingLinks> Inner::get_pending_links(std::uint64_t id) const {
    std::lock_guard lock(pending_links_mutex_);
    auto it = pending_links_.find(id);
    if (it == pending_links_.end()) return std::nullopt;
    return it->second.list;
}

void Inner::cancel_pending_links(std::uint64_t id) {
    std::lock_guard lock(pending_links_mutex_);
    pending_links_.erase(id);
}

std::expected<std::vector<std::uint64_t>, std::string> Inner::add_links(AddLinksRequest request) {
    if (service_locked()) return fail(kPaused);
    std::optional<PendingList> taken;
    {
        std::lock_guard lock(pending_links_mutex_);
        if (auto it = pending_links_.find(request.pending_id); it != pending_links_.end()) {
            taken = std::move(it->second);
            pending_links_.erase(it);
        }
    }
    if (!taken) return fail("this link list has expired");
    const auto& templ = taken->templ;
    auto host_of = [](const std::string& text) -> std::optional<std::string> {
        auto u = common::url::parse(text);
        if (!u || !u->has_host() || u->hostname().empty()) return std::nullopt;
        return common::text::ascii_lower(u->hostname());
    };
    std::optional<std::string> page_host;
    if (templ.page_url)
        page_host = host_of(*templ.page_url);
    else if (templ.referer)
        page_host = host_of(*templ.referer);
    auto given = [](const std::optional<std::string>& s) { return s && !s->empty() ? s : std::nullopt; };

    std::vector<std::uint64_t> ids;
    for (const auto& url : request.urls) {
        AddRequest one;
        one.url = url;
        one.save_dir = given(request.save_dir);
        one.category = given(request.category);
        one.queue_id = given(request.queue_id);
        one.referer = templ.referer;
        one.user_agent = templ.user_agent;
        one.page_url = templ.page_url;
        // Cookies belong to the page's site: a link elsewhere must not carry them.
        if (page_host && host_of(url) == page_host) one.cookies = templ.cookies;
        one.start_now = request.start_now && !request.queue_id;
        one.duplicate_action = DuplicateAction::Rename;
        auto added = add(std::move(one));
        if (added)
            ids.push_back(*added);
        else
            manager_log().warn("skipping link: {}", added.error());
    }
    if (request.start_now && request.queue_id) start_queue(*request.queue_id);
    return ids;
}

// ---- upkeep -----------------------------------------------------------------------------------------

void Inner::prune_pending() {
    auto now = time_->steady_now();
    {
        std::lock_guard lock(pending_mutex_);
        std::erase_if(pending_, [now](const auto& item) {
            const auto& created = item.second.created;
            return created <= now && now - created >= kOfferLifetime;
        });
    }
    {
        std::lock_guard lock(pending_links_mutex_);
        while (pending_links_.size() > kKeptLinkLists) pending_links_.erase(pending_links_.begin());
    }
    // Grabber runs are trimmed here too once the grabber keeps them.
}

}  // namespace jorv::core
