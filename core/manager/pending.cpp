/*
 * Holds offers and link lists until a window answers them, then turns them into engine adds. Both
 * go the same way: an entry is stored under a fresh id, an event carrying that id is emitted, a
 * getter copies the stored view out, and a confirm or cancel removes the entry. Confirming takes
 * the entry out of its map before the engine is called, so one id can be answered once. An offer
 * can also skip the wait and be added or used as an address refresh at once. Entries that get no
 * answer stay until prune drops them.
 */
#include "core/manager/pending.hpp"

#include <unordered_set>

#include "common/text.hpp"
#include "common/url.hpp"
#include "core/adds/adds.hpp"
#include "core/filename.hpp"
#include "core/manager/records.hpp"
#include "core/net/http_headers.hpp"

namespace jorv::core {
namespace {

// Measured against Entry::created on the engine's steady clock, and applied only when prune runs,
// so an older offer can still be confirmed until then.
constexpr auto kOfferLifetime = std::chrono::seconds(3600);
// Link lists are limited by number, not by age.
constexpr std::size_t kKeptLinkLists = 20;

std::unexpected<Failure> pending_failure(std::string_view text) {
    return std::unexpected(Failure::words(std::string(text)));
}

// Gives nothing for text that does not parse or has no host, so add_links treats such an address
// as having no origin to compare.
std::optional<http::Address> origin_of(const std::string& text) {
    auto a = http::parse_address(text);
    if (!a || a->host.empty()) return std::nullopt;
    return std::move(*a);
}

// Treats an empty string like a missing value, so a blank folder, category or queue is passed on
// as not set.
std::optional<std::string> given(const std::optional<std::string>& s) {
    return s && !s->empty() ? s : std::nullopt;
}

}  // namespace

Pending::Pending(std::unique_ptr<PendingMediator> engine) : engine_(std::move(engine)) {}

// Stores the entry and then announces it. The id is read before the entry is moved into the map.
std::uint64_t Pending::keep(Entry entry) {
    const std::uint64_t id = entry.view.id;
    {
        std::lock_guard lock(offers_mutex_);
        // Stamped here and not by the callers, so the lifetime starts when the offer is stored.
        entry.created = engine_->steady_now();
        offers_.insert_or_assign(id, std::move(entry));
    }
    // Emitted after the insert and outside the lock: a listener that asks for the offer at once
    // finds it, and does not block on a mutex this thread still holds.
    engine_->emit(CoreEvent{CoreEvent::ShowFileInfo{id}});
    return id;
}

// ---- offers -----------------------------------------------------------------------------------------

std::expected<std::optional<std::uint64_t>, Failure> Pending::offer(AddRequest request, PendingSource source,
                                                                    std::optional<std::string> page_title,
                                                                    bool silent) {
    // Refusal and address check come before anything else, so a rejected offer uses up no id and
    // opens no window.
    if (engine_->service_locked()) return refuse(FailureKind::ServicePaused);
    if (auto ok = adds::validate_url(request.url); !ok) return std::unexpected(Failure::words(ok.error()));

    // Comes before the window check, so an offer that answers a refresh neither opens a window nor
    // becomes a second download, even when silent. The id returned is that of the refreshed
    // download.
    if (source == PendingSource::Browser) {
        if (auto refreshed = engine_->refresh_with(request)) return refreshed;
    }

    if (engine_->shows_file_info() && !silent) {
        Entry entry;
        entry.view.id = next_id_.fetch_add(1);
        entry.view.url = request.url;
        entry.view.referer = request.referer;
        entry.view.file_name = request.file_name;
        entry.view.size = request.size_hint;
        entry.view.mime = request.mime;
        entry.view.source = source;
        entry.view.page_url = request.page_url;
        entry.view.page_title = std::move(page_title);
        entry.view.kind = request.kind;
        // The view only says whether there are cookies; their content stays in the stored request.
        entry.view.has_cookies = request.cookies && !request.cookies->empty();
        // Must stay below the copies into the view, which still read from request.
        entry.request = std::move(request);
        keep(std::move(entry));
        // Success with an empty optional means the offer waits for the user; success with an id
        // means a download was added or refreshed.
        return std::optional<std::uint64_t>();
    }
    // No window will ask when to start, so the download starts at once.
    request.start_now = true;
    auto id = engine_->add(std::move(request));
    if (!id) return std::unexpected(id.error());
    return std::optional<std::uint64_t>(*id);
}

// Stores an offer for an address given by itself and always asks for the window, unlike offer,
// which may add directly. The caller gets the pending id, not a download id.
std::expected<std::uint64_t, Failure> Pending::new_pending_from_url(std::string_view url,
                                                                    std::optional<std::string> referer,
                                                                    std::optional<std::string> user,
                                                                    std::optional<std::string> password,
                                                                    PendingSource source) {
    if (engine_->service_locked()) return refuse(FailureKind::ServicePaused);
    if (auto ok = adds::validate_url(url); !ok) return std::unexpected(Failure::words(ok.error()));
    Entry entry;
    // The view copies this trimmed address, so window and request agree.
    entry.request.url = std::string(common::text::trim_white_space(url));
    entry.request.referer = referer;
    entry.request.user = std::move(user);
    entry.request.password = std::move(password);
    entry.view.id = next_id_.fetch_add(1);
    entry.view.url = entry.request.url;
    entry.view.referer = std::move(referer);
    entry.view.source = source;
    return keep(std::move(entry));
}

// Returns a copy, so the caller can use it after the lock is released and after the offer is gone.
std::optional<PendingDownload> Pending::get_pending(std::uint64_t id) const {
    std::lock_guard lock(offers_mutex_);
    auto it = offers_.find(id);
    if (it == offers_.end()) return std::nullopt;
    return it->second.view;
}

// Leaves the offer in the map, so it can be probed and still be confirmed afterwards.
std::optional<std::pair<AddRequest, std::optional<std::string>>> Pending::pending_request(
    std::uint64_t id) const {
    std::lock_guard lock(offers_mutex_);
    auto it = offers_.find(id);
    if (it == offers_.end()) return std::nullopt;
    return std::pair{it->second.request, it->second.view.page_title};
}

// An unknown id is ignored, so cancelling an offer already confirmed or pruned does no harm.
void Pending::cancel_pending(std::uint64_t id) {
    std::lock_guard lock(offers_mutex_);
    offers_.erase(id);
}

// What the caller passes wins; the stored request only fills gaps. The paused check comes before
// the entry is taken, so a refused confirm leaves the offer in place for another try.
std::expected<std::uint64_t, Failure> Pending::confirm_pending(std::uint64_t id, AddRequest request) {
    if (engine_->service_locked()) return refuse(FailureKind::ServicePaused);
    std::optional<Entry> entry;
    {
        // Finding and erasing under one lock lets a single caller win: of two confirms with the
        // same id, the second finds nothing and fails as expired.
        std::lock_guard lock(offers_mutex_);
        if (auto it = offers_.find(id); it != offers_.end()) {
            entry = std::move(it->second);
            offers_.erase(it);
        }
    }
    // A window that outlived its offer must not add a download the user can no longer see described.
    if (!entry) return pending_failure("this download offer has expired");
    const auto& stored = entry->request;
    fill_missing(request, stored);
    if (!request.page_url) request.page_url = stored.page_url;
    if (!request.mime) request.mime = stored.mime;
    if (!request.size_hint) request.size_hint = stored.size_hint;
    return engine_->add(std::move(request));
}

// ---- link lists -------------------------------------------------------------------------------------

std::uint64_t Pending::new_pending_links(const std::vector<std::pair<std::string, std::string>>& links,
                                         LinksSource source, AddRequest templ) {
    std::uint64_t id = next_id_.fetch_add(1);
    PendingLinks list;
    list.id = id;
    list.source = source;
    list.page_url = templ.page_url;
    list.referer = templ.referer;
    std::unordered_set<std::string> seen;
    for (const auto& [url, text] : links) {
        // Addresses that fail the check are dropped silently, and repeats keep the first one's
        // text: A, B, A gives A and B. The comparison is on the exact string, so two spellings of
        // one address both stay.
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
        std::lock_guard lock(lists_mutex_);
        // The template is stored beside the list because add_links later needs its referer, user
        // agent and cookies; the list itself carries only page address and referer.
        lists_.insert_or_assign(id, List{std::move(list), std::move(templ)});
    }
    engine_->emit(CoreEvent{CoreEvent::ShowLinks{id}});
    return id;
}

std::optional<PendingLinks> Pending::get_pending_links(std::uint64_t id) const {
    std::lock_guard lock(lists_mutex_);
    auto it = lists_.find(id);
    if (it == lists_.end()) return std::nullopt;
    return it->second.list;
}

void Pending::cancel_pending_links(std::uint64_t id) {
    std::lock_guard lock(lists_mutex_);
    lists_.erase(id);
}

// The addresses come from the request, which may be a selection; the stored entry contributes its
// template. As with confirm_pending, a paused service leaves the list untouched, and otherwise the
// list can be used once.
std::expected<std::vector<std::uint64_t>, Failure> Pending::add_links(AddLinksRequest request) {
    if (engine_->service_locked()) return refuse(FailureKind::ServicePaused);
    std::optional<List> taken;
    {
        std::lock_guard lock(lists_mutex_);
        if (auto it = lists_.find(request.pending_id); it != lists_.end()) {
            taken = std::move(it->second);
            lists_.erase(it);
        }
    }
    if (!taken) return pending_failure("this link list has expired");
    const auto& templ = taken->templ;
    // A page address decides alone when it is set, even if it cannot be parsed; the referer counts
    // only without one. With no page origin, no link gets cookies.
    std::optional<http::Address> page;
    if (templ.page_url)
        page = origin_of(*templ.page_url);
    else if (templ.referer)
        page = origin_of(*templ.referer);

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
        // Cookies belong to the page's origin: a link elsewhere (another port, plain http under an https
        // page) must not carry them.
        if (auto link = origin_of(url); page && link && http::same_origin(*page, *link))
            one.cookies = templ.cookies;
        // Started once all are added, together: one list is one batch with one progress window.
        one.start_now = false;
        // Nobody is asked about each link of a batch, so the choice for duplicates is made here.
        one.duplicate_action = DuplicateAction::Rename;
        // One link that fails does not stop the rest, so the returned ids can be fewer than the
        // addresses asked for.
        auto added = engine_->add(std::move(one));
        if (added)
            ids.push_back(*added);
        else
            manager_log().warn("skipping link: {}", added.error().text);
    }
    if (request.start_now && !request.queue_id) engine_->start(ids);
    if (request.start_now && request.queue_id) engine_->start_queue(*request.queue_id);
    return ids;
}

// ---- upkeep -----------------------------------------------------------------------------------------

void Pending::prune() {
    // Read before the lock is taken, so another thread may store an offer with a later stamp in
    // between. The created <= now test keeps such an entry. An offer stamped at 100 s stays at
    // 3699 s and goes at 3700 s.
    auto now = engine_->steady_now();
    {
        std::lock_guard lock(offers_mutex_);
        std::erase_if(offers_, [now](const auto& item) {
            const auto& created = item.second.created;
            return created <= now && now - created >= kOfferLifetime;
        });
    }
    // Ids only grow and the map is sorted by them, so begin() is the oldest list. With 23 lists,
    // the three lowest ids go.
    std::lock_guard lock(lists_mutex_);
    while (lists_.size() > kKeptLinkLists) lists_.erase(lists_.begin());
}

}  // namespace jorv::core
