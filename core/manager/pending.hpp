#pragma once
// Pending offers and pending link lists: what reached the program from outside and waits for the File
// Info or Links window. Each map has its own lock, held only for the map operation; nothing of the
// engine is called with one held.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/manager/clock.hpp"
#include "core/manager/events.hpp"
#include "core/requests.hpp"
#include "core/views.hpp"

namespace jorv::core {

// What the pending offers and lists need of the engine.
class PendingMediator {
  public:
    virtual ~PendingMediator() = default;
    virtual bool service_locked() const = 0;
    virtual bool shows_file_info() const = 0;
    virtual SteadyTime steady_now() const = 0;
    virtual void emit(CoreEvent event) const = 0;
    virtual std::expected<std::uint64_t, Failure> add(AddRequest request) = 0;
    // A browser offer that answers an armed address refresh: the download it gave its new address to.
    virtual std::optional<std::uint64_t> refresh_with(const AddRequest& request) = 0;
    virtual void start_queue(const std::string& id) = 0;
    virtual void start(const std::vector<std::uint64_t>& ids) = 0;  // as one action
};

class Pending {
  public:
    explicit Pending(std::unique_ptr<PendingMediator> engine);

    // Adds at once (silent, or the File Info window switched off), refreshes an address, or keeps the
    // offer and has the window opened (none).
    std::expected<std::optional<std::uint64_t>, Failure> offer(AddRequest request, PendingSource source,
                                                               std::optional<std::string> page_title,
                                                               bool silent);
    std::expected<std::uint64_t, Failure> new_pending_from_url(std::string_view url,
                                                               std::optional<std::string> referer,
                                                               std::optional<std::string> user,
                                                               std::optional<std::string> password,
                                                               PendingSource source);
    std::optional<PendingDownload> get_pending(std::uint64_t id) const;
    // The offer's whole request and its page title, for probing it.
    std::optional<std::pair<AddRequest, std::optional<std::string>>> pending_request(std::uint64_t id) const;
    void cancel_pending(std::uint64_t id);
    std::expected<std::uint64_t, Failure> confirm_pending(std::uint64_t id, AddRequest request);

    std::uint64_t new_pending_links(const std::vector<std::pair<std::string, std::string>>& links,
                                    LinksSource source, AddRequest templ);
    std::optional<PendingLinks> get_pending_links(std::uint64_t id) const;
    void cancel_pending_links(std::uint64_t id);
    std::expected<std::vector<std::uint64_t>, Failure> add_links(AddLinksRequest request);

    // Drops offers an hour old and all but the newest link lists.
    void prune();

  private:
    struct Entry {
        PendingDownload view;
        AddRequest request;
        SteadyTime created;
    };
    struct List {
        PendingLinks list;
        AddRequest templ;
    };

    std::uint64_t keep(Entry entry);

    std::unique_ptr<PendingMediator> engine_;
    mutable std::mutex offers_mutex_;
    std::map<std::uint64_t, Entry> offers_;
    mutable std::mutex lists_mutex_;
    std::map<std::uint64_t, List> lists_;
    // Offers and link lists share it, so that the two never share an id.
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace jorv::core
