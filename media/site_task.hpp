#pragma once
// The download of a video page through the site tool: the tool and its options chosen from the record
// and the settings, the run with its marker lines turned into progress, the stop on pause, the finished
// file found; and the probe's description of a page.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/engine.hpp"
#include "core/manager/media_seam.hpp"
#include "core/request_context.hpp"
#include "media/error.hpp"
#include "media/site.hpp"

namespace jorv::media::site_task {

using common::Task;

bool is_youtube(std::string_view address);

// The yt-dlp to run: the setting, else the managed copy (seeded once from the one shipped with the
// program), else the program search.
std::optional<std::filesystem::path> ytdlp_path(const core::Inner& inner, const core::Settings& settings);
// The managed copy's folder.
std::filesystem::path managed_folder(const core::Inner& inner);

// The tool's options for a page: the request's referer, and its cookies for the page's host alone.
site::SiteOptions site_options(const core::Inner& inner, const core::RequestContext& request,
                               const std::string& url, const core::Settings& settings);

std::string explain(const MediaError& error);

Task<core::FetchOutcome> run(std::shared_ptr<core::Inner> inner, core::DownloadRecord record,
                             core::Settings settings, std::shared_ptr<core::Live> live);

// The probe's step for a video page: the tool's "-J" answer within 60 s (scaled).
Task<std::expected<core::MediaInfo, core::adds::SiteFailure>> describe_page(core::Inner& inner,
                                                                            std::string address,
                                                                            core::ProbeRequest request,
                                                                            core::Settings settings);

}  // namespace jorv::media::site_task
