#pragma once
// The listing of a download's ZIP archive: from the finished file, from the part already on disk, or from
// the server through the download's own transfer source. It writes nothing, apart from the real file name
// a WeTransfer address gives.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"
#include "core/net/source.hpp"
#include "core/zip/zip_listing.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::zippreview {

// The time allowed for the first response and for each range request.
inline constexpr std::chrono::seconds kServerWait{30};

// Every wait of the preview goes through here, so that tests can run a silent server in a fraction.
class ZipLimits {
  public:
    static std::chrono::nanoseconds scaled(std::chrono::nanoseconds limit);

  private:
    friend struct TestHooks;
    static void set_scale(double factor);
};

// Byte ranges [start, end) of a part file that the stored checkpoints list as written.
using Covered = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
Covered covered_of(const std::vector<StoredSegment>& segments);

// Reads from the part file where a checkpoint covers the request, else from the server, else fails.
class PartialRange final : public RangeRead {
  public:
    PartialRange(Covered covered, std::optional<std::filesystem::path> part, std::shared_ptr<Source> remote)
        : covered_(std::move(covered)), part_(std::move(part)), remote_(std::move(remote)) {}
    Task<std::expected<Bytes, std::string>> read(std::uint64_t offset, std::uint64_t len) override;

    // What the last read failed with, for a caller that acts on it; the text is for people.
    enum class Fault { None, NotDownloaded, ServerSilent, Other };
    Fault last_fault() const { return fault_; }

  private:
    Covered covered_;
    std::optional<std::filesystem::path> part_;
    std::shared_ptr<Source> remote_;
    Fault fault_ = Fault::None;
};

// One range request; fewer bytes than asked come back as they are.
Task<std::expected<Bytes, std::string>> fetch_range(Source& source, std::uint64_t offset, std::uint64_t len);

// The body of the zip_preview command.
Task<std::expected<ZipListing, std::string>> preview(std::shared_ptr<Inner> inner, std::uint64_t id);

}  // namespace jorv::core::zippreview
