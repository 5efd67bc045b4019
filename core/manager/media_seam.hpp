#pragma once
// What only the media side does, declared in core because core never includes media/: the run of a
// download whose kind only media knows, and the probe's steps for site pages, streams and X photo
// posts. The programs install media's implementation; without one the stand-ins keep today's answers.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/manager/fetch_outcome.hpp"
#include "core/manager/probe_steps.hpp"

namespace jorv::core {

class Live;

class MediaSeam {
  public:
    virtual ~MediaSeam() = default;

    // Whether `run` takes downloads of this kind.
    virtual bool runs(Kind kind) const = 0;
    // The whole fetch of one download; ends early when the run's token fires.
    virtual AsyncOp<FetchOutcome> run(std::shared_ptr<Inner> inner, DownloadRecord record, Settings settings,
                                      std::shared_ptr<Live> live) = 0;

    // The probe's steps; the defaults are the stand-ins.
    virtual AsyncOp<std::expected<MediaInfo, adds::SiteFailure>> describe_site(Inner& inner,
                                                                               std::string address,
                                                                               ProbeRequest request,
                                                                               Settings settings);
    virtual AsyncOp<std::expected<MediaInfo, std::string>> probe_stream(Inner& inner, http::Client client,
                                                                        http::HeaderMap headers,
                                                                        std::string address,
                                                                        ProbeRequest request,
                                                                        Settings settings);
    virtual AsyncOp<std::optional<ProbeResult>> probe_x_photo(Inner& inner, adds::XPost post,
                                                              ProbeRequest request, Settings settings,
                                                              int depth);
};

// The text of a stream or site download when no media side is installed.
inline constexpr std::string_view kNoMediaText =
    "stream and site downloads are not available in this version";

}  // namespace jorv::core
