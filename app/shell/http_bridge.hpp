#pragma once
// The HTTP test bridge: the program's pages, commands (window commands among them) and events over HTTP on
// the loopback address, so that a browser can drive the real program without a display, and a control stream
// that tells a test harness what the desktop would have shown. Off unless asked for; every request but the
// static pages needs the bridge's token, and Host and Origin must be the bridge's own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/shell/headless.hpp"
#include "app/shell/pages.hpp"

namespace jorv::app::shell {

class HttpBridge : public HeadlessSink {
  public:
    struct Options {
        std::string address;             // "127.0.0.1:0"; only 127.0.0.1 is accepted
        std::filesystem::path data_dir;  // where bridge.json goes
    };

    // Listens, writes bridge.json ({"port", "token"}, mode 0600) and serves on a thread of its own. The
    // shell is called on the platform's main thread only.
    static std::expected<std::shared_ptr<HttpBridge>, std::string> start(Options options,
                                                                         HeadlessPlatform& platform,
                                                                         Shell& shell, const Pages& pages);
    ~HttpBridge() override;

    std::uint16_t port() const;
    // Stops serving and removes bridge.json; idempotent. A call still waiting for its answer ends
    // unanswered with its connection, before this returns; an answer given after that is dropped.
    void stop();

    void report(std::string json) override;
    void page_event(std::string_view label, std::string_view name, std::string_view payload) override;
    void page_script(std::string_view label, std::string_view script) override;

    struct Impl;

  private:
    explicit HttpBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Splits "host:port"; only a literal 127.0.0.1 host is accepted.
std::expected<std::uint16_t, std::string> loopback_port(std::string_view address);

}  // namespace jorv::app::shell
