#include "app/updater/fetch.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/services.hpp"

namespace jorv::app::updater {
namespace {

struct Transfer {
    CURL* handle = nullptr;
    std::function<bool(const char*, size_t)> sink;
    std::function<bool()> go_on;
    std::uint64_t received = 0;
    std::uint64_t cap = 0;
    bool over_cap = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->received += n;
    if (t->received > t->cap) {
        t->over_cap = true;
        return 0;
    }
    return t->sink(data, n) ? n : 0;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->go_on && !t->go_on() ? 1 : 0;
}

std::expected<void, std::string> perform(const std::string& url, const FetchLimits& limits, Transfer& t) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), &curl_easy_cleanup);
    if (!e) return std::unexpected(std::string("cannot start a request"));
    CURL* h = e.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Jorv updater");
    if (auto ca = core::services::current().ca_file; !ca.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    if (limits.timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Called about once a second even while nothing arrives, so a stop is seen during a stall too.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    t.handle = h;
    t.cap = limits.max_bytes;
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (t.over_cap) return std::unexpected(std::string("the update is larger than allowed"));
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)
        return std::unexpected(std::string("stopped"));
    // Never the address: curl's own texts name hosts at most.
    if (rc != CURLE_OK) return std::unexpected(std::string(*errbuf ? errbuf : curl_easy_strerror(rc)));
    if (status < 200 || status > 299)
        return std::unexpected("the update server answered " + std::to_string(status));
    return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, const FetchLimits& limits) {
    std::string body;
    Transfer t;
    t.sink = [&body](const char* p, size_t n) {
        body.append(p, n);
        return true;
    };
    if (auto r = perform(url, limits, t); !r) return std::unexpected(r.error());
    return body;
}

std::expected<std::uint64_t, std::string> fetch_to_fd(const std::string& url, int fd,
                                                      const FetchLimits& limits, ChunkSink on_chunk,
                                                      std::function<bool()> go_on) {
    Transfer t;
    t.go_on = std::move(go_on);
    t.sink = [&](const char* p, size_t n) {
        std::optional<std::uint64_t> total;
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0)
            total = static_cast<std::uint64_t>(length);
        while (n > 0) {
            auto w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return on_chunk(t.received, total);
    };
    if (auto r = perform(url, limits, t); !r) return std::unexpected(r.error());
    return t.received;
}

}  // namespace jorv::app::updater
