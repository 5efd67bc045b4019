#pragma once
// The address rules every way of adding a download shares.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "core/model.hpp"
#include "core/request_context.hpp"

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

// A stream or site download's name: kept when its extension is a media container's, else the stem
// ("video" when empty) with ".mp4".
std::string media_file_name(std::string_view name);
// An audio-only download's name: the stem ("audio" when empty) with ".m4a".
std::string audio_file_name(std::string_view name);

// Request headers that come from a page, a browser or a list file and would reach the HTTP client: a
// name that is no HTTP token, or a value with a control byte other than tab, would let outside input
// change the request, so such an entry is dropped.
bool header_ok(std::string_view name, std::string_view value);
// A single header value (user agent, referrer, cookies): none when it carries a control byte.
std::optional<std::string> header_value_ok(std::optional<std::string> value);
// A request from outside with only what may reach the HTTP client: its referer, cookies and user agent
// as header_value_ok keeps them, its headers as header_ok does.
RequestContext valid_request(RequestContext request);

}  // namespace jorv::core::adds
