#include "app/commands/records.hpp"

#include <map>

namespace jorv::app::commands {

std::string write_detail(const core::DownloadDetail& d) {
    std::string out = common::json::write(d.info);
    DetailTail tail{d.segments,      d.log,  d.log_texts,  d.user_agent, d.has_cookies,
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

ListCounts list_counts(const core::Inner& inner) {
    using core::DownloadStatus;
    ListCounts c;
    std::uint64_t finished = 0;
    std::map<std::string, std::uint64_t> groups;
    std::size_t total = inner.each_view([&](const core::DownloadInfo& v) {
        finished += v.status == DownloadStatus::Completed;
        ++groups["cat:" + v.category];
        if (v.queue_id) ++groups["queue:" + *v.queue_id];
        bool active = v.status == DownloadStatus::Connecting || v.status == DownloadStatus::Downloading ||
                      v.status == DownloadStatus::Processing;
        c.active += active;
        c.queued += v.status == DownloadStatus::Queued;
        if (v.status == DownloadStatus::Downloading) c.rate += v.speed;
    });
    c.nodes.reserve(groups.size() + 3);
    c.nodes.push_back({"all", total});
    c.nodes.push_back({"unfinished", total - finished});
    c.nodes.push_back({"finished", finished});
    for (auto& [node, n] : groups) c.nodes.push_back({node, n});
    return c;
}

}  // namespace jorv::app::commands
