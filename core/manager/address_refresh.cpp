/*
 * Keeps a wait for one download and tests incoming offers against it. `ask` records the id and the
 * time; `answer` works on a copy of that wait, drops it once it is too old or matched, and on a
 * match hands the offer to the mediator before starting the download.
 */
#include "core/manager/address_refresh.hpp"

#include "core/filename.hpp"

namespace jorv::core {

AddressRefresh::AddressRefresh(std::unique_ptr<Mediator> mediator) : m_(std::move(mediator)) {}

std::expected<std::optional<std::string>, std::string> AddressRefresh::ask(std::uint64_t id) {
    auto rec = m_->record(id);
    if (!rec) return std::unexpected(std::string("no such download"));
    {
        // Armed before the page opens, so an offer that comes at once already finds the wait.
        std::lock_guard lock(mutex_);
        waiting_ = std::pair{id, m_->steady_now()};
    }
    std::optional<std::string> page = rec->page_url ? rec->page_url : rec->referer;
    if (page) m_->emit(CoreEvent{CoreEvent::OpenUrl{*page}});
    m_->emit(CoreEvent{CoreEvent::Toast{
        "info",
        "Click the download link again in your browser: Jorv will take the new address for this download."}});
    return page;
}

std::optional<std::pair<std::uint64_t, SteadyTime>> AddressRefresh::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void AddressRefresh::forget(const std::optional<std::pair<std::uint64_t, SteadyTime>>& seen) {
    std::lock_guard lock(mutex_);
    // The time is compared too, so a newer ask for the same id survives the cleanup of an older
    // one.
    if (waiting_ == seen) waiting_.reset();
}

std::optional<std::uint64_t> AddressRefresh::answer(const AddRequest& request) {
    auto armed = waiting();
    if (!armed) return std::nullopt;
    if (m_->steady_now() - armed->second > kWindow) {
        forget(armed);
        return std::nullopt;
    }
    auto target = m_->record(armed->first);
    if (!target) return std::nullopt;
    std::string offered = request.file_name ? *request.file_name : util::file_name_from_url(request.url);
    bool same_ext = util::ext_of(offered) == util::ext_of(target->file_name);
    // A size missing on either side counts as a match: 500 offered against none passes, 500
    // against 400 does not.
    bool same_size = !(request.size_hint && target->size) || *request.size_hint == *target->size;
    if (!same_ext || !same_size) return std::nullopt;
    forget(armed);
    const std::uint64_t id = armed->first;
    m_->take_address(id, request);
    m_->emit(CoreEvent{CoreEvent::Toast{"info", "Updated the address of \"" + target->file_name + "\""}});
    m_->start(id);
    return id;
}

}  // namespace jorv::core
