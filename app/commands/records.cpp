#include "app/commands/records.hpp"

namespace jorv::app::commands {
namespace {

// The keys of the detail view that follow the list view's.
struct DetailTail {
    std::vector<core::SegmentInfo> segments;
    std::vector<std::string> log;
    std::optional<std::string> user_agent;
    bool has_cookies = false;
    bool has_post_data = false;
    std::optional<std::string> user;
    core::CompletionOptions completion;
    std::optional<std::string> media_label;
};

}  // namespace
}  // namespace jorv::app::commands

template <>
struct jorv::common::json::Record<jorv::app::commands::DetailTail> {
    using T = jorv::app::commands::DetailTail;
    static constexpr std::string_view name = "DownloadDetail";
    static constexpr auto fields = std::tuple{
        field("segments", &T::segments),         field("log", &T::log),
        field("userAgent", &T::user_agent),      field("hasCookies", &T::has_cookies),
        field("hasPostData", &T::has_post_data), field("user", &T::user),
        field("completion", &T::completion),     field("mediaLabel", &T::media_label),
    };
};

namespace jorv::app::commands {

std::string write_detail(const core::DownloadDetail& d) {
    std::string out = common::json::write(d.info);
    DetailTail tail{d.segments,      d.log,  d.user_agent, d.has_cookies,
                    d.has_post_data, d.user, d.completion, d.media_label};
    std::string rest = common::json::write(tail);
    // Two objects become one: the list view's keys, then the detail's own.
    out.back() = ',';
    out.append(rest, 1, std::string::npos);
    return out;
}

core::Settings without_passwords(core::Settings s) {
    for (auto* server : {&s.proxy.http, &s.proxy.https, &s.proxy.ftp}) {
        if (*server) (*server)->password.clear();
    }
    if (s.proxy.socks) s.proxy.socks->password.clear();
    for (auto& login : s.site_logins) login.password.clear();
    return s;
}

}  // namespace jorv::app::commands
