#include "app/commands/records.hpp"

#include <functional>
#include <map>
#include <string_view>

namespace jorv::app::commands {

std::string write_detail(const core::DownloadDetail& d) {
    std::string out = common::json::write(d.info);
    DetailTail tail{d.segments,      d.log,  d.log_texts,  d.user_agent,  d.has_cookies,
                    d.has_post_data, d.user, d.completion, d.media_label, d.batch};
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

namespace {

// Keyed by the category or queue alone: a key made per download ("cat:" and its name) cost more than the
// count.
using Groups = std::map<std::string, std::uint64_t, std::less<>>;

void count_in(Groups& groups, const std::string& name) {
    if (auto it = groups.find(name); it != groups.end())
        ++it->second;
    else
        groups.emplace(name, 1);
}

// In byte order of the names, as of the nodes' full names.
void add_nodes(ListCounts& c, std::string_view prefix, const Groups& groups) {
    for (const auto& [name, n] : groups) c.nodes.push_back({std::string(prefix) + name, n});
}

}  // namespace

ListCounts list_counts(const core::Inner& inner) {
    using core::DownloadStatus;
    ListCounts c;
    std::uint64_t finished = 0;
    Groups categories, queues;
    std::size_t total = inner.each_tally([&](const core::DownloadTally& v) {
        finished += v.status == DownloadStatus::Completed;
        count_in(categories, v.category);
        if (v.queue_id) count_in(queues, *v.queue_id);
        bool active = v.status == DownloadStatus::Connecting || v.status == DownloadStatus::Downloading ||
                      v.status == DownloadStatus::Processing;
        c.active += active;
        c.queued += v.status == DownloadStatus::Queued;
        if (v.status == DownloadStatus::Downloading) c.rate += v.speed;
    });
    c.nodes.reserve(categories.size() + queues.size() + 3);
    c.nodes.push_back({"all", total});
    c.nodes.push_back({"unfinished", total - finished});
    c.nodes.push_back({"finished", finished});
    add_nodes(c, "cat:", categories);
    add_nodes(c, "queue:", queues);
    return c;
}

}  // namespace jorv::app::commands
