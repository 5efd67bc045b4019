#pragma once
// Desktop services of the GTK platform that must not hold up the main thread: notifications (libnotify
// waits on the bus) and sounds (a player program per sound).
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace jorv::app::shell {

// Shows notifications one after another on a thread of its own.
class Notifier {
  public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier();
    void notify(std::string title, std::string body);

  private:
    void loop();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Starts pw-play, else paplay, on the file (an argument vector, no shell) and reaps it when it ends.
// Fails when neither program can be started.
std::expected<void, std::string> play_sound_file(const std::string& path);

}  // namespace jorv::app::shell
