// The probe steps that the stream and site downloads replace; the limits' scale.
#include "core/manager/probe_steps.hpp"

#include <atomic>

#include "core/manager/media_seam.hpp"
#include "core/manager/records.hpp"
#include "core/services.hpp"

namespace jorv::core::adds {
namespace {
// Atomic, so the factor can be set while probes on other threads read it.
std::atomic<double> limit_scale{1.0};
}

// The tests' own factor, times the test-services file's time scale (1 in a release).
std::chrono::nanoseconds ProbeLimits::scaled(std::chrono::nanoseconds limit) {
    // Both factors multiply: 30 s with a factor of 0.1 and a time scale of 1 gives 3 s. The
    // product is computed in double and cut to whole nanoseconds.
    auto factor = limit_scale.load() * services::current().time_scale;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * factor));
}

void ProbeLimits::set_scale(double factor) {
    // Zero, negative and NaN factors fail the comparison and become 1, so a limit is not scaled to
    // nothing or below by this factor.
    limit_scale.store(factor > 0 ? factor : 1.0);
}

// Passes the call to the media part when there is one. The arguments are taken by value, so they
// live in this coroutine's frame until they are moved on.
Task<std::expected<MediaInfo, SiteFailure>> describe_site(Inner& inner, std::string address,
                                                          ProbeRequest request, Settings settings) {
    auto* media = inner.media();
    if (!media) co_return std::unexpected(SiteFailure{});
    co_return co_await media->describe_site(inner, std::move(address), std::move(request),
                                            std::move(settings));
}

Task<std::expected<MediaInfo, std::string>> probe_stream(Inner& inner, http::Client client,
                                                         http::HeaderMap headers, std::string address,
                                                         ProbeRequest request, Settings settings) {
    auto* media = inner.media();
    // Without a media part the caller gets a text, which probe_remote shows as a warning for a
    // stream known by its address.
    if (!media) co_return std::unexpected(std::string(kNoMediaText));
    co_return co_await media->probe_stream(inner, std::move(client), std::move(headers), std::move(address),
                                           std::move(request), std::move(settings));
}

Task<std::optional<ProbeResult>> probe_x_photo(Inner& inner, XPost post, ProbeRequest request,
                                               Settings settings, int depth) {
    auto* media = inner.media();
    // An empty result means no photo was found, so probe_remote goes on with its other steps.
    if (!media) co_return std::nullopt;
    co_return co_await media->probe_x_photo(inner, std::move(post), std::move(request), std::move(settings),
                                            depth);
}

}  // namespace jorv::core::adds

namespace jorv::core {

// The base versions answer just as the functions above do without a media part, so an
// implementation can override only the steps it supports.
Task<std::expected<MediaInfo, adds::SiteFailure>> MediaSeam::describe_site(Inner&, std::string, ProbeRequest,
                                                                           Settings) {
    co_return std::unexpected(adds::SiteFailure{});
}

Task<std::expected<MediaInfo, std::string>> MediaSeam::probe_stream(Inner&, http::Client, http::HeaderMap,
                                                                    std::string, ProbeRequest, Settings) {
    co_return std::unexpected(std::string(kNoMediaText));
}

Task<std::optional<ProbeResult>> MediaSeam::probe_x_photo(Inner&, adds::XPost, ProbeRequest, Settings, int) {
    co_return std::nullopt;
}

}  // namespace jorv::core
