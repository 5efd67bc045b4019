// HLS and DASH downloads through the engine, against nginx serving the ffmpeg-made test media: the
// file each makes (checked with ffprobe), the refusals, and what is left of the work folder.
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/media_task.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/support/test_media.hpp"

namespace jorv::media {
namespace {

namespace fs = std::filesystem;
using core::DownloadStatus;
using core::testing::eventually;
using core::testing::ManagerEnv;

tests::TestMedia& media() {
    return tests::TestMedia::shared();
}

// What ffprobe sees in a file: the stream kinds in order, the video height, the duration.
struct Probed {
    std::vector<std::string> kinds;
    std::optional<int> height;
    double duration = 0;
};

Probed probe(const fs::path& file) {
    std::string cmd =
        "ffprobe -v error -show_entries stream=codec_type,height -show_entries format=duration -of json '" +
        file.string() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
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

class StreamDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.media = std::make_shared<Seam>();
        env_.seed_settings(env_.settings());
    }

    core::DownloadRecord stream(std::uint64_t id, core::Kind kind, std::string path, std::string name) {
        auto r = env_.download(id, media().url(path), std::move(name));
        r.kind = kind;
        return r;
    }

    // Runs the seeded downloads to their end; the records afterwards.
    std::vector<core::DownloadRecord> run(const std::vector<core::DownloadRecord>& records) {
        for (const auto& r : records) env_.seed(r);
        auto m = env_.start();
        std::vector<std::uint64_t> ids;
        for (const auto& r : records) ids.push_back(r.id);
        m.inner()->start(ids);
        EXPECT_TRUE(eventually(
            [&] {
                for (auto id : ids) {
                    auto s = m.inner()->record(id)->status;
                    if (s != DownloadStatus::Completed && s != DownloadStatus::Failed) return false;
                }
                return true;
            },
            std::chrono::seconds(120)));
        std::vector<core::DownloadRecord> out;
        for (auto id : ids) {
            out.push_back(*m.inner()->record(id));
            logs_[id] = m.inner()->detail(id)->log;
        }
        m.close();
        return out;
    }

    bool logged(std::uint64_t id, std::string_view text) {
        for (const auto& line : logs_[id])
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    ManagerEnv env_;
    std::map<std::uint64_t, std::vector<std::string>> logs_;
};

TEST_F(StreamDownload, EachKindOfStreamBecomesOneCheckedFile) {
    struct Case {
        const char* what;
        core::DownloadRecord rec;
        const char* file;
        std::vector<std::string> kinds;
        std::optional<int> height;
    };
    auto v1 = stream(1, core::Kind::Hls, "/hls/master.m3u8", "master.mp4");
    v1.media_variant = "v1";
    auto audio = stream(4, core::Kind::Hls, "/hls/master.m3u8", "song.mp4");
    audio.media_audio_only = true;
    std::vector<Case> cases = {
        {"HLS master, variant v1 with its audio rendition", v1, "master.mp4", {"video", "audio"}, 180},
        {"HLS fragmented MP4",
         stream(2, core::Kind::Hls, "/hls/fmp4/index.m3u8", "fmp4.mp4"),
         "fmp4.mp4",
         {"video", "audio"},
         360},
        {"DASH with a timeline",
         stream(3, core::Kind::Dash, "/dash/timeline/manifest.mpd", "dash.mp4"),
         "dash.mp4",
         {"video", "audio"},
         360},
        {"audio only", audio, "song.m4a", {"audio"}, std::nullopt},
        {"TS with MP3 sound",
         stream(5, core::Kind::Hls, "/hls/mp3/index.m3u8", "mp3.mp4"),
         "mp3.mp4",
         {"video", "audio"},
         360},
    };
    std::vector<core::DownloadRecord> records;
    for (const auto& c : cases) records.push_back(c.rec);
    auto done = run(records);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_EQ(done[i].status, DownloadStatus::Completed) << done[i].error.value_or("");
        EXPECT_EQ(done[i].file_name, c.file);
        auto file = env_.downloads / c.file;
        auto p = probe(file);
        EXPECT_EQ(p.kinds, c.kinds);
        EXPECT_EQ(p.height, c.height);
        EXPECT_NEAR(p.duration, 4.0, 0.3);
        EXPECT_FALSE(fs::exists(file.string() + ".jorvpart.d")) << "the work folder is removed";
        EXPECT_EQ(done[i].size, fs::file_size(file));
    }
    EXPECT_TRUE(logged(5, "retrying without the AAC bitstream filter"));
    EXPECT_TRUE(logged(1, "Merging audio and video"));
    EXPECT_TRUE(logged(4, "Extracting audio"));
    for (const auto& entry : fs::directory_iterator(env_.downloads))
        EXPECT_EQ(entry.path().string().find(".jorv-tmp."), std::string::npos) << entry.path();
}

TEST_F(StreamDownload, EncryptedAndLiveStreamsAreRefused) {
    auto done = run({stream(1, core::Kind::Hls, "/hls/aes/index.m3u8", "aes.mp4"),
                     stream(2, core::Kind::Hls, "/hls/live/index.m3u8", "live.mp4")});
    EXPECT_EQ(done[0].status, DownloadStatus::Failed);
    EXPECT_EQ(done[0].error,
              "this stream is encrypted (DRM or AES); Jorv does not download protected streams");
    EXPECT_TRUE(logged(1, "The stream is encrypted (EXT-X-KEY / ContentProtection)"));
    EXPECT_EQ(done[1].status, DownloadStatus::Failed);
    EXPECT_EQ(done[1].error, "live streams are not supported yet");
    EXPECT_TRUE(logged(2, "The stream is live (no end of playlist)"));
}

}  // namespace
}  // namespace jorv::media
