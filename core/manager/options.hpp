#pragma once
// What the shell hands the manager when it opens: the data folder, the program's own paths, and the parts
// that live above the manager (relay, player, crawler, media side) or stand in for the system (clocks,
// power actions).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/manager/clock.hpp"
#include "core/manager/play_link.hpp"
#include "core/manager/power.hpp"
#include "core/manager/relay_link.hpp"
#include "core/secrets.hpp"

namespace jorv::core {

class GrabberCrawl;
class MediaSeam;

struct ManagerOptions {
    std::filesystem::path data_dir;
    std::string version;
    std::optional<std::filesystem::path> host_program;
    std::optional<std::filesystem::path> extension_dir;
    std::optional<std::filesystem::path> exe_path;
    std::shared_ptr<SecretStore> secrets;
    // The browser relay, started with the engine; none: no browser is served or told anything.
    std::shared_ptr<RelayLink> relay;
    // The player (core/play); none: no session opens.
    std::shared_ptr<PlayLink> play;
    bool take_lock = true;
    // The clocks of every timer; none: the system's.
    std::shared_ptr<TimeSource> time;
    // How power actions are run; none: the platform's.
    PowerRunner power;
    // The site crawler (the grabber layer, above this one); none: grabber runs are refused.
    std::shared_ptr<GrabberCrawl> grabber_crawl;
    // Stream and site downloads and the probe's media steps; none: they are not available.
    std::shared_ptr<MediaSeam> media;
};

}  // namespace jorv::core
