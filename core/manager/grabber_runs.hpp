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

// A run's files in their compact form: each file's JSON text in one block, as its spilled file keeps them,
// and where each begins. A run of 100,000 files is a block and an index, not half a million small strings
// spread over the crawl's arenas, and both go back whole when the run lets go of them.
class FoundFiles {
  public:
    void push(const FoundFile& file);
    std::size_t size() const { return starts_.size(); }
    bool spilled() const { return path_.has_value(); }
    // The memory the files take.
    std::size_t held_bytes() const { return text_.capacity() + starts_.capacity() * sizeof(std::uint64_t); }

    // The files of `page` (cut to the count), as their text: copied from memory, or where to read it in the
    // spilled file. Taken under the run's lock; `read` needs none.
    struct Slice {
        std::string text;                           // the files' objects, separated by ","
        std::optional<std::filesystem::path> path;  // the text is at [begin, end) of this file instead
        std::uint64_t from = 0, to = 0;             // which files
        std::uint64_t begin = 0, end = 0;
        std::vector<FoundFile> read() const;  // none when the file cannot be read back
    };
    Slice slice(const GrabberPage& page) const;

    // A finished run's block, no longer than its text.
    void shrink();
    // Writes the files to `path` as a JSON array and lets go of their text; on failure they stay.
    bool spill(const std::filesystem::path& path);
    // The spilled file, gone with its run.
    void drop();

  private:
    std::uint64_t end_of(std::size_t i) const;

    std::string text_ = "[";  // "[" and the files' objects separated by ","; just "[" once spilled
    std::vector<std::uint64_t> starts_;
    std::uint64_t end_ = 1;  // where the last file ends, in memory and in the spilled file alike
    std::optional<std::filesystem::path> path_;
};

// A run's state, shared between its task and its readers.
struct GrabberShared {
    std::mutex mutex;
    GrabberState state;  // the counters; `state.files` stays empty: the files are in `files`
    FoundFiles files;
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
    // An unknown id is ignored.
    void stop(std::uint64_t id);
    // Cancels every run still in the map (the service lock).
    void stop_all();
    // The counters and the page's files; none for a run not kept.
    std::optional<GrabberState> state(std::uint64_t id, const GrabberPage& page = {}) const;
    // The counters and the page's files from its `from`: what a reader that holds `from` files lacks.
    std::optional<GrabberChange> changes(std::uint64_t id, const GrabberPage& page) const;
    // The memory a run's files take; none for a run not kept.
    std::optional<std::size_t> held_bytes(std::uint64_t id) const;
    // Drops all but the newest runs, without stopping them.
    void prune();
    // Moves the files of every finished run but the newest out of memory.
    void retire();

  private:
    // A run's counters, its file count and the text of the page's files.
    struct Copy {
        GrabberState state;
        FoundFiles::Slice files;
    };
    std::optional<Copy> copy(std::uint64_t id, const GrabberPage& page) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, GrabberRun> runs_;
    std::uint64_t next_id_ = 1;
};

}  // namespace jorv::core
