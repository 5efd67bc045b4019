#pragma once
// Handing a download to a media player the user picked: an executable or a .desktop file, started on its
// own (a session of its own, not waited for, outside the program's child registry) so that it outlives us.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/views.hpp"

namespace jorv::app::player {

// Starts the player on the description's `external` (and its separate sound, for the players that take
// one). Fails with the text the page shows.
std::expected<void, std::string> open_in(const std::string& app_path, const core::PlayInfo& info);

// The known players found on a search path (a PATH value; relative entries are skipped), in a fixed order.
std::vector<core::MediaPlayer> media_players(std::string_view search_path);

}  // namespace jorv::app::player
