/*
 * Decides from the host and the shape of the path whether an address is a video page, without any
 * network access. is_site_url parses the address, shortens the host, cuts the path into segments
 * and walks a table of services in order. The first row that matches the host and has a test gives
 * the final answer, so the order of the rows counts. The table is built once and shared by all
 * calls.
 */
#include "core/adds/site_url.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/url.hpp"

namespace jorv::core::adds::site {
namespace {

// segments and url refer to the address parsed in is_site_url, so a Page must not outlive that
// call. The host is lower-cased but the segments are not, so path words match only in the case
// written in the table.
struct Page {
    std::string host;
    std::vector<std::string_view> segments;
    const common::url::Url* url;

    bool first_is(std::initializer_list<std::string_view> names) const {
        return !segments.empty() && std::find(names.begin(), names.end(), segments[0]) != names.end();
    }
    bool has(std::string_view segment) const {
        return std::find(segments.begin(), segments.end(), segment) != segments.end();
    }
};

// `host` is `domain` or one of its subdomains.
bool in_domain(std::string_view host, std::string_view domain) {
    // The dot keeps a longer name apart from a subdomain: "mobile.x.com" is in "x.com", but
    // "netflix.com" is not, although it ends with the same letters.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

bool youtube_video(const Page& p) {
    // The path must be exactly "/watch" and v must have a value: "/watch?v=abc" passes,
    // "/watch?list=abc" and "/watch?v=" do not.
    if (p.url->pathname() == "/watch" && p.url->query()) {
        for (const auto& [name, value] : common::url::form_parse(*p.url->query()))
            if (name == "v" && !value.empty()) return true;
    }
    // A word alone is not enough: "/shorts/abc" passes, "/shorts" does not.
    return p.segments.size() >= 2 && p.first_is({"v", "live", "embed", "shorts"});
}

struct Rule {
    std::string_view domain;
    bool exact;  // the host must be the domain itself
    // When null, the row accepts a path of exactly one segment and leaves others to the later
    // rows.
    std::function<bool(const Page&)> video;
};

const std::vector<Rule>& rules() {
    // The inner lambda holds n by value, so it stays valid in the static table after this function
    // returns.
    auto n_at_least = [](std::size_t n) { return [n](const Page& p) { return p.segments.size() >= n; }; };
    static const std::vector<Rule> table = {
        {"youtube.com", false, youtube_video},
        {"youtube-nocookie.com", false, youtube_video},
        {"youtu.be", true, [](const Page& p) { return p.segments.size() == 1; }},
        {"vimeo.com", false,
         [](const Page& p) {
             // A run of six or more digits filling any segment counts as a video number:
             // "/channels/name/123456" passes, "/about" does not.
             return std::any_of(p.segments.begin(), p.segments.end(), [](std::string_view s) {
                 return s.size() >= 6 &&
                        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
             });
         }},
        {"dailymotion.com", false,
         [](const Page& p) { return p.segments.size() >= 2 && p.first_is({"video"}); }},
        {"dai.ly", true, n_at_least(1)},
        {"fb.watch", true, n_at_least(1)},
        {"v.redd.it", true, n_at_least(1)},
        // Streamable's other pages fall through to the rows below, none of which is its.
        {"streamable.com", true, nullptr},
        {"twitter.com", false,
         [](const Page& p) { return p.segments.size() >= 3 && p.segments[1] == "status"; }},
        {"x.com", false, [](const Page& p) { return p.segments.size() >= 3 && p.segments[1] == "status"; }},
        {"instagram.com", false,
         [](const Page& p) {
             return p.segments.size() >= 2 && p.first_is({"p", "tv", "reel", "reels"});
         }},
        {"tiktok.com", false,
         [](const Page& p) {
             // The page form is "/@name/video/123", so the word sits in the second segment. The
             // two short-link hosts pass with any path.
             return (p.segments.size() >= 2 && p.segments[1] == "video") || p.host.starts_with("vm.") ||
                    p.host.starts_with("vt.");
         }},
        {"facebook.com", false,
         [](const Page& p) {
             // "watch" needs a query beside it, while "reel" at the start or "videos" anywhere is
             // enough alone.
             return p.has("videos") || (p.first_is({"watch"}) && p.url->query()) || p.first_is({"reel"});
         }},
        {"twitch.tv", false,
         [](const Page& p) {
             return p.first_is({"videos"}) || p.has("clip") || p.host == "clips.twitch.tv";
         }},
        {"reddit.com", false, [](const Page& p) { return p.has("comments"); }},
        {"bilibili.com", false, [](const Page& p) { return p.first_is({"video"}); }},
        {"soundcloud.com", false, n_at_least(2)},
    };
    return table;
}

std::string_view strip_prefixes(std::string_view host, std::string_view prefix) {
    while (host.starts_with(prefix)) host.remove_prefix(prefix.size());
    return host;
}

}  // namespace

bool is_site_url(std::string_view address) {
    auto url = common::url::parse(common::text::trim_white_space(address));
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
    Page page;
    page.url = &*url;
    page.host = common::text::ascii_lower(strip_prefixes(strip_prefixes(url->hostname(), "www."), "m."));
    std::string_view path = url->pathname();
    while (!path.empty()) {
        auto slash = path.find('/');
        auto piece = path.substr(0, slash);
        // Doubled and trailing slashes add no segment, so "/video//abc/" counts as two, which the
        // size tests depend on.
        if (!piece.empty()) page.segments.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    for (const auto& rule : rules()) {
        bool host_matches = rule.exact ? page.host == rule.domain : in_domain(page.host, rule.domain);
        if (!host_matches) continue;
        if (!rule.video) {
            if (page.segments.size() == 1) return true;
            continue;
        }
        // A failed test ends the search with false; later rows are not tried.
        return rule.video(page);
    }
    return false;
}

}  // namespace jorv::core::adds::site
