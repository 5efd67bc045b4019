#pragma once
// The windows of the program as the command layer and the event view need them. The desktop shell
// implements it with real windows; tools and tests run with none.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::app {

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    // Opens the window of a kind ("progress", "complete", "fileinfo", ...) for an id, or brings it forward.
    virtual std::expected<void, std::string> open(std::string_view kind, std::optional<std::uint64_t> id) = 0;
    // Closes the window with that label; an unknown label is ignored.
    virtual void close(std::string_view label) = 0;
    virtual void show_main() = 0;
    // Whether any window of the program is visible now.
    virtual bool any_visible() = 0;
};

// No windows at all: opening does nothing, nothing is visible.
class NoWindows : public WindowHost {
  public:
    std::expected<void, std::string> open(std::string_view, std::optional<std::uint64_t>) override {
        return {};
    }
    void close(std::string_view) override {}
    void show_main() override {}
    bool any_visible() override { return false; }
};

}  // namespace jorv::app
