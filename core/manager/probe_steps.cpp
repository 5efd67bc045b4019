// The probe steps that the stream and site downloads replace; the limits' scale.
#include "core/manager/probe_steps.hpp"

#include <atomic>

#include "core/manager/records.hpp"

namespace jorv::core::adds {
namespace {
std::atomic<double> limit_scale{1.0};
}

std::chrono::nanoseconds ProbeLimits::scaled(std::chrono::nanoseconds limit) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(limit.count()) * limit_scale.load()));
}

void ProbeLimits::set_scale(double factor) {
    limit_scale.store(factor > 0 ? factor : 1.0);
}

Task<std::expected<MediaInfo, SiteFailure>> describe_site(Inner&, std::string, ProbeRequest, Settings) {
    co_return std::unexpected(SiteFailure{});
}

Task<std::expected<MediaInfo, std::string>> probe_stream(Inner&, http::Client, http::HeaderMap, std::string,
                                                         ProbeRequest, Settings) {
    co_return std::unexpected(std::string("stream and site downloads are not available in this version"));
}

Task<std::optional<ProbeResult>> probe_x_photo(Inner&, XPost, ProbeRequest, Settings, int) {
    co_return std::nullopt;
}

}  // namespace jorv::core::adds
