#include "media/ffmpeg.hpp"

#include "common/fmt.hpp"
#include "media/engine.hpp"

namespace jorv::media::ffmpeg {

namespace {

// The joined pieces are files in the containers a stream's pieces come in. A piece whose bytes are a
// playlist, a manifest or a list of files could otherwise make ffmpeg open whatever addresses or local
// files it names.
constexpr std::string_view kPieceFormats = "mpegts,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3";

}  // namespace

std::vector<std::string> input_limits() {
    return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kPieceFormats)};
}

std::vector<std::string> args(const std::vector<Input>& inputs, const std::filesystem::path& output, bool bsf,
                              bool audio_only) {
    std::vector<std::string> a{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    for (const auto& in : inputs) {
        auto limits = input_limits();
        a.insert(a.end(), limits.begin(), limits.end());
        a.emplace_back("-i");
        a.push_back(in.path.string());
    }
    if (audio_only) {
        a.insert(a.end(), {"-map", fmt::format("{}:a", inputs.empty() ? 0 : inputs.size() - 1), "-vn"});
    } else if (inputs.size() == 1) {
        a.insert(a.end(), {"-map", "0:v?", "-map", "0:a?"});
    } else {
        a.insert(a.end(), {"-map", "0:v?", "-map", "1:a"});
    }
    a.insert(a.end(), {"-c", "copy"});
    auto ext = engine::ext_of(output).value_or("");
    bool adts = false;
    for (const auto& in : inputs)
        adts = adts || in.container == Container::Ts || in.container == Container::Adts;
    if (bsf && ext != "ts" && adts) a.insert(a.end(), {"-bsf:a", "aac_adtstoasc"});
    if (ext == "mp4" || ext == "m4a" || ext == "m4v" || ext == "mov" || ext == "3gp")
        a.insert(a.end(), {"-movflags", "+faststart"});
    a.push_back(output.string());
    return a;
}

}  // namespace jorv::media::ffmpeg
