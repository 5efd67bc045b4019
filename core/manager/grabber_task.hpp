#pragma once
// The engine's side of a grabber run (its observer, which turns the crawl's reports into the run's
// state) and the grabber project files (.jorvgrab).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/manager/grabber_runs.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::core::grabber_task {

// The path written (".jorvgrab" appended to a name without extension), or "cannot write …".
std::expected<std::string, std::string> save_project(const std::string& path, const GrabberProject& project);
std::expected<GrabberProject, std::string> load_project(const std::string& path);

// The text a project file holds; the password is never written.
std::string project_text(const GrabberProject& project);

class Observer : public GrabObserver {
  public:
    Observer(std::shared_ptr<const Inner> engine, std::shared_ptr<GrabberShared> shared, std::uint64_t id);
    void file(FoundFile file) override;
    void progress(CrawlProgress progress) override;
    // A change notice, at most one every 250 ms.
    void notify();
    // The run's last notice, whenever the one before it was.
    void final_notice();

  private:
    std::shared_ptr<const Inner> engine_;
    std::shared_ptr<GrabberShared> shared_;
    std::uint64_t id_;
    std::mutex notice_mutex_;
    std::chrono::steady_clock::time_point last_notice_;
    std::uint64_t noticed_files_ = 0;  // how many files the notices so far covered

    void send_notice();
};

}  // namespace jorv::core::grabber_task
