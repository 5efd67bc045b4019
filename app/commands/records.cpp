#include "app/commands/records.hpp"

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
