#pragma once
// Addresses the user copies, offered to the engine as if a browser had handed them over, while the setting
// monitorClipboard is on. A thread of its own looks at the clipboard's change counter every 0.7 s and
// reads the text only when it moved; both are read on the main thread, which the thread asks and waits
// for within a time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/platform.hpp"
#include "core/requests.hpp"

namespace jorv::core {
class Inner;
}

namespace jorv::app::clipboard {

inline constexpr std::chrono::milliseconds kPollEvery{700};
inline constexpr std::size_t kLongestAddress = 2000;
inline constexpr int kReadAttempts = 10;

// The offer for a copied text, or none when the text is not an address that looks like a download: one
// http, https or ftp address without inner white space, at most 2000 bytes once trimmed, of a known
// video site or with an extension of `capture_extensions` (or m3u8, mpd).
std::optional<core::AddRequest> offer_for(std::string_view text,
                                          const std::vector<std::string>& capture_extensions);

class Monitor {
  public:
    Monitor(shell::Platform& platform, std::shared_ptr<core::Inner> inner);
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor();

    // Starts the thread; without a clipboard to watch it logs why and ends.
    void start();
    // Ends the thread and waits for it (before the main loop's objects go).
    void stop();

  private:
    void loop();
    bool sleep();

    shell::Platform& platform_;
    std::shared_ptr<core::Inner> inner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace jorv::app::clipboard
