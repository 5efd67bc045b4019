#pragma once
// The site crawler: breadth-first from one start page, within the depth, site and page limits, collecting
// the files that match the user's types, patterns and size bounds. One task per run; its page and probe
// jobs run beside it and hand their outcome back, so the crawl state needs no lock.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
// The same ranges for the numeric address a connection reached ("10.0.0.1", "::1").
bool is_private_ip(std::string_view ip);

// Whether a run from a public start page may go into the user's own network. Its start page's first
// connection settles it: a start page that is itself inside (a name from the hosts file, say) opens the
// run to private addresses, as a literal private start address does. Shared with the client's rules,
// which run on its reactor thread.
class Reach {
  public:
    // The client's rules for the run: every connection and every redirect's target. They hold the
    // reach, since an abandoned request may still be asked about after its run has ended.
    static core::http::Client guard(std::shared_ptr<Reach> reach, core::http::Client client);
    // Called once the start page's outcome is in: a run not opened by then stays public.
    void settle();
    bool private_run() const { return state_.load() == kPrivate; }

  private:
    static constexpr int kSettling = 0, kPublic = 1, kPrivate = 2;
    std::atomic<int> state_{kSettling};
};

// How many files one run collects at most, and how many bytes of their addresses and pages' addresses: a
// hostile page of links must not fill the memory. A real site stays far below either.
constexpr std::size_t kFileLimit = 100'000;
constexpr std::size_t kFileBytes = 16 * 1024 * 1024;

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
    // The start page turned out to be inside the user's own network.
    void allow_private() { private_start_ = true; }

    const CrawlOptions& options() const { return options_; }
    std::deque<PageJob>& pages() { return pages_; }
    std::deque<FoundFile>& probes() { return probes_; }
    std::size_t found() const { return found_; }
    // True once a file was left out because the run holds as many as it may.
    bool files_limited() const { return files_limited_; }
    std::unordered_set<std::string>& seen_pages() { return seen_pages_; }

  private:
    bool excluded(std::string_view text) const;

    CrawlOptions options_;
    std::string site_host_;
    bool private_start_;
    std::deque<PageJob> pages_;
    std::deque<FoundFile> probes_;
    std::size_t found_ = 0;  // the files are the observer's to keep
    std::unordered_set<std::string> seen_pages_;
    std::unordered_set<std::string> seen_files_;
    std::size_t held_ = 0;        // found, or waiting for their size
    std::size_t held_bytes_ = 0;  // their addresses and pages' addresses
    bool files_limited_ = false;
    std::shared_ptr<GrabObserver> observer_;
};

// The headers of one request: the run's headers, whose login and cookie go only to the start page's
// origin (scheme, host and port), not to the rest of its site.
struct RunHeaders {
    core::http::HeaderMap all;
    core::http::Address start;
    RunHeaders(core::http::HeaderMap headers, const Url& start_page);
    // None: an address that does not parse, which gets no credentials.
    core::http::HeaderMap to(const Url* address) const;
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
