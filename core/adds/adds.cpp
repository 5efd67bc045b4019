/*
 * Turns outside input into the values a download starts from: a checked address, its kind, a file
 * name and request headers. An address is parsed and limited to three schemes by validate_url,
 * while kind_for works on the plain text and does not validate it. Headers are tested through the
 * wire rules, and a bad one is dropped without failing the request. Nothing is stored between
 * calls.
 */
#include "core/adds/adds.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/url.hpp"
#include "common/wire.hpp"
#include "core/adds/site_url.hpp"
#include "core/adds/stream_kind.hpp"
#include "core/filename.hpp"

namespace jorv::core::adds {
namespace {

// The name without its last extension, as util::ext_of finds it.
std::string_view stem_of(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    // Only the last path component is searched, so a dot in a folder name is not taken for an
    // extension: "dir.x/clip.avi" has 14 characters, loses the 4 of ".avi" and becomes
    // "dir.x/clip".
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    // A dot at the start or the very end marks no extension, so ".avi" and "clip." come back
    // whole.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return name;
    return name.substr(0, name.size() - (last.size() - dot));
}

}  // namespace

std::string media_file_name(std::string_view name) {
    static constexpr std::string_view kKeep[] = {"ts", "mp4", "mkv", "m4a", "mp3", "mov", "webm"};
    auto ext = util::ext_of(name);
    for (auto k : kKeep) {
        if (ext == k) return std::string(name);
    }
    // The stem is empty only for an empty name, since stem_of does not cut at a leading dot.
    auto stem = stem_of(name);
    return (stem.empty() ? std::string("video") : std::string(stem)) + ".mp4";
}

std::string audio_file_name(std::string_view name) {
    auto stem = stem_of(name);
    return (stem.empty() ? std::string("audio") : std::string(stem)) + ".m4a";
}

bool header_ok(std::string_view name, std::string_view value) {
    return common::wire::header_name(name) && common::wire::header_value(value);
}

std::optional<std::string> header_value_ok(std::optional<std::string> value) {
    if (value && !common::wire::header_value(*value)) return std::nullopt;
    return value;
}

RequestContext valid_request(RequestContext request) {
    request.referer = header_value_ok(std::move(request.referer));
    request.cookies = header_value_ok(std::move(request.cookies));
    request.user_agent = header_value_ok(std::move(request.user_agent));
    if (request.headers)
        std::erase_if(*request.headers, [](const auto& h) { return !header_ok(h.first, h.second); });
    return request;
}

std::expected<common::url::Url, std::string> validate_url(std::string_view text) {
    auto trimmed = common::text::trim_white_space(text);
    auto parsed = common::url::parse(trimmed);
    // Quoted as given, but never with a password the text may carry.
    if (!parsed)
        return std::unexpected("\"" + common::url::redact_address(text) + "\" is not a valid address");
    auto scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "ftp") {
        return std::unexpected(std::string(scheme) + ":// addresses cannot be downloaded");
    }
    return std::move(*parsed);
}

Kind kind_for(std::string_view address, std::optional<Kind> kind,
              std::optional<std::string_view> content_type) {
    if (kind) return *kind;
    // substr shortens itself on an address under six characters, so no length check is needed.
    if (common::text::ascii_lower(address.substr(0, 6)) == "ftp://") return Kind::Ftp;
    // Asked before the stream test, so an address that both would claim becomes a site download.
    if (site::is_site_url(address)) return Kind::Site;
    if (auto stream = detect_kind(address, content_type))
        return *stream == StreamKind::Hls ? Kind::Hls : Kind::Dash;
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
