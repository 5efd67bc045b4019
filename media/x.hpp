#pragma once
// X posts: the token the service's post lookup carries, and the full-size photo addresses in its answer.
// Pure; the lookup itself is the probe's.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/adds/x_post.hpp"

namespace jorv::media::x {

using core::adds::x::Post;
using core::adds::x::post_of;

// The host that serves the service's photos.
inline constexpr std::string_view kPhotoHost = "pbs.twimg.com";

std::string token(std::string_view post_id);

// The photo readers, over the elements of an array in order (elements that do not fit are skipped):
// the "media_url_https" of entries of type "photo", and the "url" of every entry.
std::vector<std::string> photo_entries(const nlohmann::json& array);
std::vector<std::string> photo_list_urls(const nlohmann::json& array);

// The post's photos in full size, without repeats: "mediaDetails", else "photos".
std::vector<std::string> photo_urls(const nlohmann::json& answer);

// A photo address asking for the original size ("name=orig"); other addresses unchanged.
std::string original(std::string_view address);

}  // namespace jorv::media::x
