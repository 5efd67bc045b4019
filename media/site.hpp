#pragma once
// The site side's address rules and program search, which the adding code shares from core.
#include "core/adds/programs.hpp"
#include "core/adds/site_url.hpp"

namespace jorv::media {

using core::adds::find_ffmpeg;

namespace site {
using core::adds::site::find;
using core::adds::site::is_site_url;
}  // namespace site

}  // namespace jorv::media
