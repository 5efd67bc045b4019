#pragma once
// Video-page addresses: the pages of the video services whose media the site tool fetches. A service's
// home page or a channel page is not one; the shape of the path tells.
#include <string_view>

namespace jorv::core::adds::site {

bool is_site_url(std::string_view address);

}  // namespace jorv::core::adds::site
