#include "core/adds/adds.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"

namespace jorv::core::adds {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// A playlist or manifest by its content type, else by the end of the address's path.
std::optional<Kind> detect_stream(std::string_view address, std::optional<std::string_view> content_type) {
    if (content_type) {
        auto t = lower(*content_type);
        if (t.find("mpegurl") != std::string::npos) return Kind::Hls;
        if (t.find("dash+xml") != std::string::npos) return Kind::Dash;
    }
    auto parsed = common::url::parse(address);
    if (!parsed) return std::nullopt;
    auto path = lower(parsed->pathname());
    if (path.ends_with(".m3u8")) return Kind::Hls;
    if (path.ends_with(".mpd")) return Kind::Dash;
    return std::nullopt;
}

// The list of video sites comes with the site downloads; until then no address is one.
bool is_site_url(std::string_view) {
    return false;
}

}  // namespace

std::expected<common::url::Url, std::string> validate_url(std::string_view text) {
    auto trimmed = common::text::trim_white_space(text);
    auto parsed = common::url::parse(trimmed);
    if (!parsed) return std::unexpected("\"" + std::string(trimmed) + "\" is not a valid address");
    auto scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return std::unexpected(std::string(scheme) + ":// addresses cannot be downloaded");
    }
    return std::move(*parsed);
}

Kind kind_for(std::string_view address, std::optional<Kind> kind,
              std::optional<std::string_view> content_type) {
    if (kind) return *kind;
    if (lower(address.substr(0, 6)) == "ftp://") return Kind::Ftp;
    if (is_site_url(address)) return Kind::Site;
    if (auto stream = detect_stream(address, content_type)) return *stream;
    return Kind::Http;
}

std::vector<std::string> origin_urls(std::string_view address, const std::optional<std::string>& page,
                                     const std::optional<std::string>& referrer) {
    std::vector<std::string> out{std::string(address)};
    if (page && !page->empty()) out.push_back(*page);
    if (referrer && !referrer->empty()) out.push_back(*referrer);
    return out;
}

}  // namespace jorv::core::adds
