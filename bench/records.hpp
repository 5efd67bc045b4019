// A stored download as a browser's capture leaves it, about 900 bytes of JSON: the address with its query,
// the page it came from, its cookies, the server's validators. A list seeded with smaller records reads and
// holds less than a user's, and the figures look better than they are.
#pragma once

#include <cstdint>
#include <string>

#include "core/model.hpp"

namespace jorv::bench {

inline core::DownloadRecord realistic_record(std::uint64_t id, const std::string& origin,
                                             const std::string& dir) {
    const auto n = std::to_string(id);
    core::DownloadRecord r;
    r.id = id;
    r.url = origin + "/files/release-" + n + "/archive-" + n + ".tar.gz?token=6f1ed002ab559585";
    r.file_name = "archive-" + n + ".tar.gz";
    r.save_dir = dir;
    r.size = 104'857'600 + id;
    r.downloaded = id % 3 == 0 ? *r.size : id * 1000;
    r.status = id % 3 == 0 ? core::DownloadStatus::Completed : core::DownloadStatus::Stopped;
    r.resumable = true;
    r.max_connections = 8;
    r.category = "compressed";
    r.queue_id = "main";
    r.referer = "https://example.org/downloads/page-" + n + "?tab=files";
    r.cookies = "session=6f1ed002ab5595859014ebf0951522d9; theme=dark";
    r.mime = "application/gzip";
    r.etag = "\"5f3c-" + n + "\"";
    r.last_modified = "Tue, 15 Nov 1994 08:12:31 GMT";
    r.added_at = 1'700'000'000'000 + static_cast<std::int64_t>(id);
    r.last_try_at = r.added_at + 1000;
    if (r.status == core::DownloadStatus::Completed) r.completed_at = r.added_at + 90'000;
    return r;
}

// The same download as a browser hands it over: the page it was found on and the browser's user agent too,
// about 1 KB of text in all, each field its own text.
inline core::DownloadRecord browser_record(std::uint64_t id, const std::string& origin,
                                           const std::string& dir) {
    auto r = realistic_record(id, origin, dir);
    r.page_url = "https://example.org/downloads/page-" + std::to_string(id) + "?tab=files&sort=newest";
    r.user_agent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
        "Safari/537.36";
    return r;
}

}  // namespace jorv::bench
