#pragma once
// The address rules every way of adding a download shares.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "core/model.hpp"

namespace jorv::core::adds {

// The trimmed text parsed as an http, https or ftp address, or the error shown to the user.
std::expected<common::url::Url, std::string> validate_url(std::string_view text);

// The kind a download of `address` gets: the given one, else ftp, a video site, a stream, or http.
Kind kind_for(std::string_view address, std::optional<Kind> kind,
              std::optional<std::string_view> content_type);

// The addresses a download is matched against for category and site rules: the address, then the page
// and the referrer when they are given and not empty.
std::vector<std::string> origin_urls(std::string_view address, const std::optional<std::string>& page,
                                     const std::optional<std::string>& referrer);

}  // namespace jorv::core::adds
