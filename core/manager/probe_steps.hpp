#pragma once
// The probe's steps for video-site pages, streams and X photo posts, and its time limits. The stream and
// site downloads fill the steps in; until then a site page is probed as one whose site tool is missing
// and a stream address as one whose playlist cannot be read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/adds/x_post.hpp"
#include "core/manager/inner.hpp"
#include "core/net/http.hpp"

namespace jorv::core::adds {

// Every time limit of the probe goes through here, so that tests can run them in a fraction.
class ProbeLimits {
  public:
    static std::chrono::nanoseconds scaled(std::chrono::nanoseconds limit);

  private:
    friend struct TestHooks;
    static void set_scale(double factor);
};

// Nested probes (a transfer link that leads to another, a redirect back to a transfer page, a photo
// that is itself a post) go no deeper than this.
inline constexpr int kMaxProbeDepth = 2;

// A failed description of a site page: no text when the site tool is missing.
struct SiteFailure {
    std::optional<std::string> text;
};

AsyncOp<std::expected<MediaInfo, SiteFailure>> describe_site(Inner& inner, std::string address,
                                                             ProbeRequest request, Settings settings);

AsyncOp<std::expected<MediaInfo, std::string>> probe_stream(Inner& inner, http::Client client,
                                                            http::HeaderMap headers, std::string address,
                                                            ProbeRequest request, Settings settings);

using XPost = x::Post;

// A probe of one photo of an X post; none when the lookup finds nothing.
AsyncOp<std::optional<ProbeResult>> probe_x_photo(Inner& inner, XPost post, ProbeRequest request,
                                                  Settings settings, int depth);

}  // namespace jorv::core::adds
