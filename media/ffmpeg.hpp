#pragma once
// ffmpeg's command line for joining, merging, converting and extracting the audio of joined tracks.
#include <filesystem>
#include <string>
#include <vector>

#include "media/model.hpp"

namespace jorv::media::ffmpeg {

struct Input {
    std::filesystem::path path;
    Container container = Container::Ts;
};

// The options before each input: files only, and only the containers pieces come in.
std::vector<std::string> input_limits();

// The arguments after the program's name; each input under `input_limits`. `bsf` adds the ADTS-to-MP4 audio filter where it applies;
// "aac_adtstoasc" never appears without it.
std::vector<std::string> args(const std::vector<Input>& inputs, const std::filesystem::path& output, bool bsf,
                              bool audio_only);

}  // namespace jorv::media::ffmpeg
