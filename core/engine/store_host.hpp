#pragma once
// An engine host that keeps one download's record and progress in a download store: what a program
// without the download manager (jorv-get) uses to make a download resumable across runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/model.hpp"

namespace jorv::core {
class Store;
}

namespace jorv::core::engine {

class StoreHost : public EngineHost {
  public:
    // `rate`: the engine-wide limit in bytes per second, 0 for none.
    StoreHost(std::shared_ptr<Store> store, DownloadRecord rec, std::uint64_t rate);

    std::expected<std::filesystem::path, Failure> on_first_response(std::uint64_t id,
                                                                    const FirstResponse& first,
                                                                    const SegTable& fresh) override;
    void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) override;
    Limiter& limiter() override { return limiter_; }
    void count_bytes(std::uint64_t) override {}

    DownloadRecord record() const;
    // Saves the record with its final status and error.
    void finish(DownloadStatus status, std::optional<Failure> error);

  private:
    std::shared_ptr<Store> store_;
    mutable std::mutex mutex_;  // a leaf: no call out while held
    DownloadRecord rec_;
    Limiter limiter_;
};

}  // namespace jorv::core::engine
