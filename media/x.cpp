/*
 * Computes a token from a post id and turns the lookup's JSON answer into a list of full-size
 * photo addresses. photo_urls drives the second job: it takes addresses from one array or the
 * other, passes each through original and drops repeats. JSON of an unexpected shape is skipped,
 * so a malformed answer gives an empty or shorter list instead of an error.
 */
#include "media/x.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "common/url.hpp"

namespace jorv::media::x {

// Writes id / 1e15 * pi in base 36 without a point, then drops the zeros. For 1000000000000000 the
// value is pi: whole part 3, then 0.14159 * 36 = 5.09 gives 5, so the token starts "35". An id
// that is not fully numeric counts as 1.
std::string token(std::string_view post_id) {
    double id = 1;
    double parsed = 0;
    auto [end, ec] = std::from_chars(post_id.data(), post_id.data() + post_id.size(), parsed);
    if (!post_id.empty() && ec == std::errc() && end == post_id.data() + post_id.size()) id = parsed;
    double v = id / 1000000000000000.0 * std::numbers::pi;
    static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    // Rounded toward zero as an unsigned number; negative and non-finite values saturate as a cast would.
    std::uint64_t whole = 0;
    if (std::isfinite(v) && v > 0)
        whole = v >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    // The loop runs at least once, so a whole part of 0 still yields a digit.
    do {
        out.insert(out.begin(), kDigits[whole % 36]);
        whole /= 36;
    } while (whole != 0);
    double f = v - std::floor(v);
    for (int i = 0; i < 11; ++i) {
        f *= 36;
        double digit = std::floor(f);
        // A tiny negative v can round f up to exactly 1, which makes the digit 36; fmod wraps it
        // to 0 and keeps the index inside kDigits.
        auto d = std::isfinite(digit) ? static_cast<long long>(std::fmod(digit, 36.0)) : 0;
        out += kDigits[static_cast<std::size_t>(d < 0 ? d + 36 : d)];
        f -= digit;
    }
    std::erase(out, '0');
    // The id "0" produces nothing but zeros, all erased, so "1" stands in for the empty result.
    return out.empty() ? std::string("1") : out;
}

std::vector<std::string> photo_entries(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array) {
        if (!e.is_object()) continue;
        auto type = e.find("type");
        auto url = e.find("media_url_https");
        if (type != e.end() && type->is_string() && *type == "photo" && url != e.end() && url->is_string())
            out.push_back(url->get<std::string>());
    }
    return out;
}

std::vector<std::string> photo_list_urls(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& e : array) {
        if (!e.is_object()) continue;
        auto url = e.find("url");
        if (url != e.end() && url->is_string()) out.push_back(url->get<std::string>());
    }
    return out;
}

std::vector<std::string> photo_urls(const nlohmann::json& answer) {
    std::vector<std::string> out;
    if (!answer.is_object()) return out;
    std::vector<std::string> taken;
    if (auto details = answer.find("mediaDetails"); details != answer.end()) taken = photo_entries(*details);
    // The fallback also applies when "mediaDetails" exists but holds no usable photo, for example
    // only videos.
    if (taken.empty())
        if (auto photos = answer.find("photos"); photos != answer.end()) taken = photo_list_urls(*photos);
    for (const auto& t : taken) {
        auto full = original(t);
        // Repeats are compared after conversion, so two sizes of one photo count once and the
        // first keeps its place.
        if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
    }
    return out;
}

std::string original(std::string_view address) {
    auto url = common::url::parse(address);
    if (!url) return std::string(address);
    auto path = url->pathname();
    if (url->hostname() != kPhotoHost || !path.starts_with("/media/") ||
        path.find('.') == std::string_view::npos)
        return std::string(address);
    // Relies on href ending with the query and then the fragment. The entire query is replaced:
    // "/media/a.jpg?name=small#x" becomes "/media/a.jpg?name=orig#x".
    std::string out(url->href().substr(0, url->href().size() - url->search().size() - url->hash().size()));
    // A query that is present but empty serialises as a bare "?".
    if (url->query() && url->query()->empty() && out.ends_with('?')) out.pop_back();
    out += "?name=orig";
    out += url->hash();
    return out;
}

}  // namespace jorv::media::x
