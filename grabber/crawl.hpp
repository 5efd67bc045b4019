#pragma once
// The site crawler: breadth-first from one start page, within the depth, site and page limits, collecting
// the files that match the user's types, patterns and size bounds. One task per run; its page and probe
// jobs run beside it and hand their outcome back, so the crawl state needs no lock.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/url.hpp"
#include "core/manager/grabber_runs.hpp"

namespace jorv::grabber::crawl {

using common::Task;
using common::url::Url;
using core::CrawlError;
using core::CrawlOptions;
using core::CrawlProgress;
using core::FoundFile;
using core::GrabObserver;

struct PageJob {
    Url url;
    Url from;
    std::uint32_t depth = 0;
    std::uint32_t offsite = 0;
    bool is_start = false;
};

struct Failed {
    std::string error;
};
struct NotHtml {
    std::string final_url;
    std::optional<std::uint64_t> length;
};
struct Html {
    std::string final_url;
    std::vector<std::string> links;
};
using PageOutcome = std::variant<Failed, NotHtml, Html>;

struct PageEvent {
    PageJob job;
    PageOutcome outcome;
};
struct SizeEvent {
    FoundFile file;
    std::optional<std::uint64_t> size;
};
using Event = std::variant<PageEvent, SizeEvent>;

// The extensions of web pages, which are followed rather than collected.
bool page_like(std::string_view ext);
// A missing Content-Type counts as HTML, an empty one does not.
bool is_html(const std::optional<std::string>& content_type);
// localhost, loopback, private and link-local addresses, as written in an address's host.
bool is_private_host(const Url& address);

// The crawl state of one run.
class Crawler {
  public:
    Crawler(CrawlOptions options, const Url& start, std::shared_ptr<GrabObserver> observer);

    void on_links(const PageJob& job, const Url& page, const std::vector<std::string>& links,
                  std::uint32_t budget);
    void offer_file(const Url& address, const Url& page, std::optional<std::uint64_t> size);
    void accept(FoundFile file);
    bool on_start_site(const Url& address) const;
    // Whether the run may send a request to the address at all.
    bool reachable(const Url& address) const;

    const CrawlOptions& options() const { return options_; }
    std::deque<PageJob>& pages() { return pages_; }
    std::deque<FoundFile>& probes() { return probes_; }
    const std::vector<FoundFile>& found() const { return found_; }
    std::unordered_set<std::string>& seen_pages() { return seen_pages_; }

  private:
    bool excluded(std::string_view text) const;

    CrawlOptions options_;
    std::string site_host_;
    bool private_start_;
    std::deque<PageJob> pages_;
    std::deque<FoundFile> probes_;
    std::vector<FoundFile> found_;
    std::unordered_set<std::string> seen_pages_;
    std::unordered_set<std::string> seen_files_;
    std::shared_ptr<GrabObserver> observer_;
};

// The headers of one request: the run's headers, without Cookie and Authorization off the start site.
struct RunHeaders {
    core::http::HeaderMap all;
    core::http::HeaderMap public_only;
    explicit RunHeaders(core::http::HeaderMap headers);
};

Task<PageEvent> fetch_page(core::http::Client client, core::http::HeaderMap headers, PageJob job);
Task<SizeEvent> probe_size(core::http::Client client, core::http::HeaderMap headers, FoundFile file);

Task<std::expected<void, CrawlError>> run(core::http::Client client, core::http::HeaderMap headers,
                                          CrawlOptions options, std::shared_ptr<GrabObserver> observer,
                                          core::rt::CancelToken stop);

// The crawler as the engine's seam wants it.
class Crawl : public core::GrabberCrawl {
  public:
    Task<std::expected<void, CrawlError>> run(core::http::Client client, core::http::HeaderMap headers,
                                              CrawlOptions options, std::shared_ptr<GrabObserver> observer,
                                              core::rt::CancelToken stop) override;
};

}  // namespace jorv::grabber::crawl
