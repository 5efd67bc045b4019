#pragma once
// What the manager needs of the browser relay, which sits above it and implements this: the relay is
// started with the engine, told of every new capture configuration, interface language and service-lock
// change, and asked who is connected.
#include <memory>
#include <string_view>
#include <vector>

#include "core/settings.hpp"
#include "core/views.hpp"

namespace jorv::core {

class Inner;

class RelayLink {
  public:
    virtual ~RelayLink() = default;

    // Starts serving the browsers as a task of the engine; called once, at the end of its construction.
    virtual void serve(std::shared_ptr<Inner> inner) = 0;
    // Sends the capture configuration of these settings to every connected extension.
    virtual void push_config(const Settings& settings) = 0;
    // True when the code differs from the one the extensions were last given.
    virtual bool set_ui_language(std::string_view code) = 0;
    // The service lock began (true) or ended (false); the caller pushes the configuration afterwards.
    virtual void set_paused(bool paused) = 0;
    // The browsers that said hello on a connection still open.
    virtual std::vector<ConnectionStatus> connected() const = 0;
};

}  // namespace jorv::core
