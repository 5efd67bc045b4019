// The engine's side of the media downloads: the ffmpeg rule shared by the stream engine, the site tool
// and the player.
#include "common/text.hpp"
#include "core/adds/programs.hpp"
#include "core/manager/records.hpp"

namespace jorv::core {

std::optional<std::filesystem::path> Inner::ffmpeg_path(const Settings& settings) const {
    std::optional<std::filesystem::path> candidate;
    if (auto configured = common::text::trim_white_space(settings.ffmpeg_path); !configured.empty())
        candidate = std::filesystem::path(std::string(configured));
    else
        candidate = adds::bundled_ffmpeg();
    return adds::find_ffmpeg(candidate);
}

void Inner::set_file_name_and_temp(std::uint64_t id, const std::string& name, const std::string& temp) {
    std::optional<DownloadRecord> copy;
    {
        std::lock_guard lock(records_->mutex);
        auto* slot = records_->find(id);
        if (!slot) return;
        slot->record.file_name = name;
        slot->record.temp_path = temp;
        copy = slot->record;
        records_->mark_changed(id);
    }
    store_->save_download(*copy);
}

}  // namespace jorv::core
