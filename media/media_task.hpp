#pragma once
// The run of an HLS or DASH download: the record and settings turned into a StreamJob (client, headers,
// output and work folder, ffmpeg), the media observer that reports into the download's run state and
// waits on its speed limits and quota, and the outcome turned into the run's. `Seam` is media's side of
// core's MediaSeam, which the programs install.
#include <memory>

#include "core/engine/engine.hpp"
#include "core/manager/media_seam.hpp"
#include "media/engine.hpp"

namespace jorv::media {

namespace media_task {

class Observer : public MediaObserver {
  public:
    Observer(std::shared_ptr<core::Inner> inner, std::shared_ptr<core::Live> live, std::uint64_t id)
        : inner_(std::move(inner)), live_(std::move(live)), id_(id) {}

    Task<void> throttle(std::uint64_t n) override;
    void progress(const MediaProgress& report) override;
    void log(std::string_view line) override;
    void log(std::string_view line, core::Text said) override;
    bool can_place() override;

  private:
    std::shared_ptr<core::Inner> inner_;
    std::shared_ptr<core::Live> live_;
    std::uint64_t id_;
    std::mutex meter_mutex_;
    core::SpeedMeter meter_{std::chrono::seconds(3), std::chrono::seconds(20)};
};

Task<core::FetchOutcome> run(std::shared_ptr<core::Inner> inner, core::DownloadRecord record,
                             core::Settings settings, std::shared_ptr<core::Live> live);

// The output of a media download: kept from an interrupted run's work folder name, else a free path
// stored in the record together with its work folder.
std::filesystem::path output_path(core::Inner& inner, const core::DownloadRecord& rec,
                                  const core::Settings& settings);

}  // namespace media_task

class Seam : public core::MediaSeam {
  public:
    bool runs(core::Kind kind) const override;
    Task<core::FetchOutcome> run(std::shared_ptr<core::Inner> inner, core::DownloadRecord record,
                                 core::Settings settings, std::shared_ptr<core::Live> live) override;
    Task<std::expected<core::MediaInfo, core::adds::SiteFailure>> describe_site(
        core::Inner& inner, std::string address, core::ProbeRequest request,
        core::Settings settings) override;
    Task<std::expected<core::MediaInfo, std::string>> probe_stream(
        core::Inner& inner, core::http::Client client, core::http::HeaderMap headers, std::string address,
        core::ProbeRequest request, core::Settings settings) override;
    Task<std::optional<core::ProbeResult>> probe_x_photo(core::Inner& inner, core::adds::XPost post,
                                                         core::ProbeRequest request, core::Settings settings,
                                                         int depth) override;
};

}  // namespace jorv::media
