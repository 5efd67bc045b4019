#pragma once
// What the player may read of a download at one moment: which file, its size when known, and how to tell
// which bytes are on disk (the live segment table, the stored segments, or the file's length). Also the
// content type it is served with and the player's progress figures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/playback.hpp"
#include "core/engine/segments.hpp"
#include "core/views.hpp"

namespace jorv::core {
class Inner;
}  // namespace jorv::core

namespace jorv::core::play {

struct FileView {
    enum class State { Whole, Running, Stored, Track };
    std::optional<std::uint64_t> size;
    std::filesystem::path path;
    State state = State::Whole;
    std::shared_ptr<Playback> playback;      // Running only
    std::shared_ptr<SharedSegTable> live;    // Running
    std::shared_ptr<const SegTable> stored;  // Stored
    bool finished = false;                   // Track

    // Bytes from `offset` on that can be read now without a gap.
    std::uint64_t available(std::uint64_t offset) const;
    // The file is whole: nothing more will arrive.
    bool complete() const { return state == State::Whole || (state == State::Track && finished); }
};

std::optional<FileView> file_view(const Inner& inner, std::uint64_t id);
// A growing output of the download's play handle; 404 when the download has none, nothing while the
// track's file is not there yet.
std::expected<std::optional<FileView>, std::uint16_t> track_view(const Inner& inner, std::uint64_t id,
                                                                 std::string_view track);
std::string mime_of(const Inner& inner, std::uint64_t id, std::string_view name);
std::optional<PlayStatus> play_status(const Inner& inner, std::uint64_t id);

}  // namespace jorv::core::play
