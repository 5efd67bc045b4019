#pragma once
// The manager's side of a running download, handed to the engine for one fetch: it names the file
// from the first response, saves the progress, lends the engine-wide limiter and feeds the data quota.
#include <memory>

#include "core/engine/engine.hpp"

namespace jorv::core {

class Inner;

class Host : public EngineHost {
  public:
    explicit Host(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    std::expected<std::filesystem::path, Failure> on_first_response(std::uint64_t id,
                                                                    const FirstResponse& first,
                                                                    const SegTable& fresh) override;
    void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) override;
    void checkpoints(std::span<const DueCheckpoint> due) override;
    std::shared_ptr<CheckpointLane> checkpoint_lane() override;
    Limiter& limiter() override;
    void count_bytes(std::uint64_t n) override;

  private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace jorv::core
