#pragma once
// The address refresh: the user asks for a download's new address, its page opens in the browser, and the
// next offer from there that looks like the same file (the same extension, the same size when both are
// known) gives the download its address instead of becoming a download of its own. At most one download
// waits for its address at a time; asking again replaces it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/manager/clock.hpp"
#include "core/manager/events.hpp"
#include "core/model.hpp"
#include "core/requests.hpp"

namespace jorv::core {

class AddressRefresh {
  public:
    // How long an offer may come after the ask.
    static constexpr auto kWindow = std::chrono::seconds(600);

    // What the refresh needs of the manager.
    class Mediator {
      public:
        virtual ~Mediator() = default;
        virtual SteadyTime steady_now() = 0;
        virtual std::optional<DownloadRecord> record(std::uint64_t id) = 0;
        virtual void emit(CoreEvent event) = 0;
        // Gives the download the offer's address and the headers it carries, and saves it.
        virtual void take_address(std::uint64_t id, const AddRequest& request) = 0;
        virtual void start(std::uint64_t id) = 0;
    };

    explicit AddressRefresh(std::unique_ptr<Mediator> mediator);
    AddressRefresh(const AddressRefresh&) = delete;
    AddressRefresh& operator=(const AddressRefresh&) = delete;

    // Waits for `id`'s new address and opens its page (none when it has none); "no such download".
    std::expected<std::optional<std::string>, std::string> ask(std::uint64_t id);
    // The download waiting and when it was asked for.
    std::optional<std::pair<std::uint64_t, SteadyTime>> waiting() const;
    // The download that took the offer, restarted; none: the offer is not its file.
    std::optional<std::uint64_t> answer(const AddRequest& request);

  private:
    // Forgets the wait when it is still `seen`, not one asked for meanwhile.
    void forget(const std::optional<std::pair<std::uint64_t, SteadyTime>>& seen);

    std::unique_ptr<Mediator> m_;
    // Covers `waiting_` only; nothing is called with it held.
    mutable std::mutex mutex_;
    std::optional<std::pair<std::uint64_t, SteadyTime>> waiting_;
};

}  // namespace jorv::core
