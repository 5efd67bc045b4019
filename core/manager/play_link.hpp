#pragma once
// What the manager needs of the player, which sits above it and implements this: a session opened or
// closed on a download, whether one is open when a run starts, a run's play handle at its end (the
// player keeps reading what the run made), and the once-a-second ready-to-play check; and what the player
// is handed of a download.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/manager/events.hpp"
#include "core/model.hpp"

namespace jorv::core {

class Inner;
class Live;
class PlayHandle;

// A download as the player sees it, taken under the records lock: its list view, record and run.
struct PlaySnapshot {
    DownloadInfo view;
    DownloadRecord record;
    std::shared_ptr<Live> run;
};

// A download marked to play while downloading that has a run, as a snapshot without the view.
struct PlayRun {
    std::uint64_t id = 0;
    DownloadRecord record;
    std::shared_ptr<Live> run;
};

class PlayLink {
  public:
    virtual ~PlayLink() = default;

    // Opens a player session and switches the download to play order; "no such download".
    virtual std::expected<void, std::string> open_session(Inner& inner, std::uint64_t id) = 0;
    // Ends the session: its waits, its remux run and the files kept only for the player.
    virtual void close_session(Inner& inner, std::uint64_t id) = 0;
    virtual bool is_open(std::uint64_t id) const = 0;
    // The handle of a run that ended, kept by the download's session when it has one.
    virtual void update_handle(std::uint64_t id, std::shared_ptr<PlayHandle> handle) = 0;
    // Announces the downloads marked to play while downloading that can be played now.
    virtual void ready_tick(Inner& inner) = 0;
};

}  // namespace jorv::core
