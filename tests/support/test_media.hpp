#pragma once
// The stream test media (tests/support/make-test-media, run with ffmpeg at test time) served by nginx on
// 127.0.0.1. Making it takes a few seconds: under ctest the fixture "test_media" makes it once per run
// into build/test-media (a test names the fixture in its CMake list), and a test program run alone makes
// its own, once:
//
//   static jorv::tests::TestMedia& media = jorv::tests::TestMedia::shared();
//   media.url("/hls/master.m3u8")      // http://127.0.0.1:PORT/hls/master.m3u8
//   media.root() / "hls" / "v0"        // the files themselves
//
// The folder's layout is listed at the top of the script. Tests run in parallel share the folder: a file
// a test adds goes in with `add_file`, which never shows a half-written file.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/servers/launchers.hpp"

namespace jorv::tests {

class TestMedia {
  public:
    TestMedia() {
        root_ = std::filesystem::path(JORV_BINARY_DIR) / "test-media";
        if (!std::filesystem::exists(root_ / ".made")) make();
        web_ = std::make_unique<testservers::Nginx>(testservers::Nginx::Options{
            .root = root_, .https = false, .ca = nullptr, .server_extra = {}, .http_extra = {}});
    }
    // Made on first use and kept until the program ends.
    static TestMedia& shared() {
        static TestMedia media;
        return media;
    }

    const std::filesystem::path& root() const { return root_; }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return web_->url(path, host);
    }
    // Writes a file under the folder (a relative path) by renaming a finished copy into place.
    void add_file(const std::filesystem::path& relative, std::string_view content) const {
        auto target = root_ / relative;
        auto temporary = target;
        temporary += ".tmp" + std::to_string(::getpid());
        testservers::write_file(temporary, content);
        std::filesystem::rename(temporary, target);
    }

  private:
    void make() {
        root_ = dir_.path() / "media";
        auto log = dir_.path() / "make-test-media.log";
        if (testservers::run_command(
                {std::string(JORV_SOURCE_DIR) + "/tests/support/make-test-media", root_.string()}, log) != 0)
            throw std::runtime_error("make-test-media failed; see " + log.string());
    }

    jorv::tests::Sandbox dir_;
    std::filesystem::path root_;
    std::unique_ptr<testservers::Nginx> web_;
};

// The standard output of a shell command (tests pass paths they made themselves).
inline std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// What ffprobe sees in a file: the stream kinds in order, the video height, the duration.
struct Probed {
    std::vector<std::string> kinds;
    std::optional<int> height;
    double duration = 0;
};

inline Probed probe(const std::filesystem::path& file) {
    auto out = command_output(
        "ffprobe -v error -show_entries stream=codec_type,height -show_entries format=duration -of json '" +
        file.string() + "'");
    Probed r;
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return r;
    for (const auto& s : j["streams"]) {
        r.kinds.push_back(s.value("codec_type", ""));
        if (s.contains("height")) r.height = s["height"].get<int>();
    }
    r.duration = std::stod(j["format"].value("duration", "0"));
    return r;
}

// The video frames' checksums, one line each: equal for files whose pictures are the same.
inline std::string frames(const std::filesystem::path& file) {
    return command_output("ffmpeg -hide_banner -loglevel error -nostdin -i '" + file.string() +
                          "' -map 0:v -f framemd5 -");
}

}  // namespace jorv::tests
