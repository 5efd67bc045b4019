#pragma once
// The usage statistics' two tasks: the alive report every fifteen minutes, and the first-run and daily
// reports followed by a pass over the pending crash records. The statistics' state is core/stats; these
// are its timers and uploads.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/manager/task_host.hpp"
#include "core/settings.hpp"

namespace jorv::core {

class Stats;
class SecretLookup;

class StatsTasks {
  public:
    // What the tasks need of the manager.
    class Mediator : public TaskHost {
      public:
        // Read anew for each report: its language and the proxy it is sent through.
        virtual Settings settings() = 0;
        // Where a proxy's password is looked up.
        virtual const SecretLookup& secrets() = 0;
    };

    StatsTasks(std::unique_ptr<Mediator> mediator, Stats& stats, std::string version);
    StatsTasks(const StatsTasks&) = delete;
    StatsTasks& operator=(const StatsTasks&) = delete;

    // Starts both tasks, once per process; nothing while the statistics are off or the build has no
    // address to send them to.
    void start();
    // The first known language of the settings' and `fallback`; "en" when neither is.
    std::string lang(std::string_view fallback);

  private:
    AsyncOp<void> send_alive();
    AsyncOp<void> report();
    AsyncOp<void> send_crash_reports();

    std::unique_ptr<Mediator> m_;
    Stats& stats_;
    const std::string version_;
};

}  // namespace jorv::core
