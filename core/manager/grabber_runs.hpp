#pragma once
// Site-grabber runs as the engine keeps them, and the seam to the crawler: `core` may not include the
// grabber, so the program installs a `GrabberCrawl` when it builds the manager and the engine starts each
// run through it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "core/net/http.hpp"
#include "core/rt.hpp"
#include "core/views.hpp"

namespace jorv::core {

// The settings of one crawl, already cleaned from the dialog's project.
struct CrawlOptions {
    std::string start_url;
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
    std::vector<std::string> file_types;
    std::uint64_t min_size = 0;
    std::uint64_t max_size = 0;  // 0: no upper bound
    std::uint32_t depth_limit = 0;
    std::uint32_t other_sites_depth_limit = 0;
    std::uint32_t page_limit = 0;  // 0 is read as 500
    std::uint32_t pages_at_once = 1;
    bool same_site_only = false;
    bool size_filter = false;
};

struct CrawlProgress {
    std::optional<std::string> current_url;
    std::uint32_t pages_explored = 0;
    std::uint32_t pages_queued = 0;
    std::uint32_t files_found = 0;
    std::uint32_t errors = 0;
    bool files_limited = false;  // the run holds as many files as it may and takes no more
};

// How a crawl reports; called from the crawl's task only.
class GrabObserver {
  public:
    virtual ~GrabObserver() = default;
    virtual void file(FoundFile file) = 0;
    virtual void progress(CrawlProgress progress) = 0;
};

struct CrawlError {
    enum class Kind { BadStartUrl, Http, Cancelled };
    Kind kind = Kind::Cancelled;
    std::string text;

    // The texts the run's failure toast shows.
    std::string display() const {
        switch (kind) {
            case Kind::BadStartUrl:
                return "invalid start URL: " + text;
            case Kind::Http:
                return "HTTP error: " + text;
            case Kind::Cancelled:
                break;
        }
        return "cancelled";
    }
};

// The crawler, as the program installs it.
class GrabberCrawl {
  public:
    virtual ~GrabberCrawl() = default;
    virtual Task<std::expected<void, CrawlError>> run(http::Client client, http::HeaderMap headers,
                                                      CrawlOptions options,
                                                      std::shared_ptr<GrabObserver> observer,
                                                      rt::CancelToken stop) = 0;
};

// A run's state, shared between its task and its readers.
struct GrabberShared {
    std::mutex mutex;
    GrabberState state;
    // Where the files of a finished run went when it was not the newest: `state.files` is then empty.
    std::optional<std::filesystem::path> spilled;
};

struct GrabberRun {
    std::shared_ptr<GrabberShared> shared;
    rt::CancelToken stop;
};

// The runs map with its id counter. The runs lock comes before a run's state lock.
class GrabberRuns {
  public:
    // How many finished or running runs the upkeep keeps readable.
    static constexpr std::size_t kKept = 5;

    // Finished runs other than the newest keep their files in `folder` (emptied now: runs are not saved),
    // not in memory; without a folder they keep them in memory.
    explicit GrabberRuns(std::filesystem::path folder = {});

    // Takes the next id and inserts a fresh run under it: running, nothing found yet.
    std::pair<std::uint64_t, GrabberRun> add(rt::CancelToken stop);
    void stop(std::uint64_t id);
    void stop_all();
    std::optional<GrabberState> state(std::uint64_t id) const;
    // The counters and the files from `from` up to `to`; none for a run not kept.
    std::optional<GrabberChange> changes(std::uint64_t id, std::uint64_t from,
                                         std::uint64_t to = UINT64_MAX) const;
    // Drops all but the newest runs, without stopping them.
    void prune();
    // Moves the files of every finished run but the newest out of memory.
    void retire();

  private:
    // A copy of the run's state under the locks, and where its files went when they were spilled.
    std::optional<GrabberState> copy(std::uint64_t id, std::optional<std::filesystem::path>& spilled) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, GrabberRun> runs_;
    std::uint64_t next_id_ = 1;
};

}  // namespace jorv::core
