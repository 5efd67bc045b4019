// HLS and DASH downloads through the engine, against nginx serving the ffmpeg-made test media: the
// file each makes (checked with ffprobe), the refusals, and what is left of the work folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <sqlite3.h>

#include "common/fmt.hpp"
#include "media/media_task.hpp"
#include "media/site_play.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/test_media.hpp"

namespace jorv::media {
namespace {

namespace fs = std::filesystem;
using core::DownloadStatus;
using core::testing::eventually;
using core::testing::ManagerEnv;
using tests::SmallDisk;

// One media set serves the whole suite, and two tests below point a second, slower nginx at its
// root, so nothing here may change the files under that root.
tests::TestMedia& media() {
    return tests::TestMedia::shared();
}

using tests::frames;
using tests::probe;

// Tests seed records into the environment, start a manager on it, drive downloads by id, and take
// the records and logs out before the manager is closed.
class StreamDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both the media engine and the settings have to be in place before the first
        // env_.start(), because the manager is made from this environment.
        env_.media = std::make_shared<Seam>();
        env_.seed_settings(env_.settings());
    }

    // The address is built on the shared media server. Tests with a server of their own overwrite
    // url afterwards, and several of them pass "/x" here because that path is then never asked
    // for.
    core::DownloadRecord stream(std::uint64_t id, core::Kind kind, std::string path, std::string name) {
        auto r = env_.download(id, media().url(path), std::move(name));
        r.kind = kind;
        return r;
    }

    // Runs the seeded downloads to their end; the records afterwards.
    std::vector<core::DownloadRecord> run(const std::vector<core::DownloadRecord>& records) {
        // Everything is seeded before the manager starts, so it comes up with the records already
        // stored and the test needs no add request.
        for (const auto& r : records) env_.seed(r);
        auto m = env_.start();
        std::vector<std::uint64_t> ids;
        for (const auto& r : records) ids.push_back(r.id);
        m.inner()->start(ids);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // function that returns one. After a timeout the records are still collected, and the
        // caller's status checks show which download hung. Only Completed and Failed count as an
        // end, so a download left Stopped would use up the whole 120 s.
        EXPECT_TRUE(eventually(
            [&] {
                for (auto id : ids) {
                    auto s = m.inner()->record(id)->status;
                    if (s != DownloadStatus::Completed && s != DownloadStatus::Failed) return false;
                }
                return true;
            },
            std::chrono::seconds(120)));
        // Records come out in the order they were passed in, which lets callers match done[i] to
        // their own list. The logs are copied here too, while the manager is still open to be
        // asked.
        std::vector<core::DownloadRecord> out;
        for (auto id : ids) {
            out.push_back(*m.inner()->record(id));
            logs_[id] = m.inner()->detail(id)->log;
        }
        m.close();
        return out;
    }

    // A new start, the download started again unless it is already completed, and its record at the end.
    core::DownloadRecord run_again_to_its_end(std::uint64_t id) {
        auto m = env_.start();
        // The status is read straight after the start because the manager may already know the
        // download as finished. Starting it regardless would test a second download instead of the
        // recovery.
        if (m.inner()->record(id)->status != DownloadStatus::Completed) {
            m.inner()->start({id});
            EXPECT_TRUE(eventually(
                [&] {
                    auto st = m.inner()->record(id)->status;
                    return st == DownloadStatus::Completed || st == DownloadStatus::Failed;
                },
                std::chrono::seconds(60)));
        }
        auto done = *m.inner()->record(id);
        m.close();
        return done;
    }

    // Folders are listed as well as files, so a work folder left behind shows up. The order of a
    // directory listing is unspecified, so comparing the result with a list is only sound for a
    // single name.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        return names;
    }

    // Looks at the copied log, not at the manager. An id whose log was not copied gets an empty
    // entry from operator[] and gives false, so tests that do not go through run() must fill logs_
    // themselves first.
    bool logged(std::uint64_t id, std::string_view text) {
        for (const auto& line : logs_[id])
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // GoogleTest builds a new fixture object for each test, so neither the environment nor the
    // copied logs pass from one test to the next.
    ManagerEnv env_;
    std::map<std::uint64_t, std::vector<std::string>> logs_;
};

// All five downloads run under one manager, so two streams of the same master playlist also have
// to keep their work apart.
TEST_F(StreamDownload, EachKindOfStreamBecomesOneCheckedFile) {
    struct Case {
        const char* what;
        core::DownloadRecord rec;
        const char* file;
        std::vector<std::string> kinds;
        // Empty means that ffprobe should find no video height at all, as for the audio-only file.
        std::optional<int> height;
    };
    auto v1 = stream(1, core::Kind::Hls, "/hls/master.m3u8", "master.mp4");
    // The expected height of 180, against 360 in the other video cases, is what shows that the
    // chosen variant was fetched and not another one.
    v1.media_variant = "v1";
    auto audio = stream(4, core::Kind::Hls, "/hls/master.m3u8", "song.mp4");
    // Audio only changes the container too: the record asks for song.mp4 and the file expected is
    // song.m4a.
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
    // run() keeps the order of the records, so the index that finds the case also finds its
    // result.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Fatal, since the probe and the size check below need a finished file. The record's own
        // error is printed to tell why there is none.
        ASSERT_EQ(done[i].status, DownloadStatus::Completed) << done[i].error.value_or("");
        EXPECT_EQ(done[i].file_name, c.file);
        auto file = env_.downloads / c.file;
        auto p = probe(file);
        EXPECT_EQ(p.kinds, c.kinds);
        EXPECT_EQ(p.height, c.height);
        // Audio and video tracks rarely end at exactly the same instant once muxed, so anything
        // from 3.7 s to 4.3 s passes.
        EXPECT_NEAR(p.duration, 4.0, 0.3);
        EXPECT_FALSE(fs::exists(file.string() + ".jorvpart.d")) << "the work folder is removed";
        // The record must carry the size of the finished file, which differs from the sum of the
        // segments once they have been remuxed.
        EXPECT_EQ(done[i].size, fs::file_size(file));
    }
    // The MP3 case finishes only by a second try: the log shows the AAC filter being dropped, and
    // the kinds checked above show that the sound still came through.
    EXPECT_TRUE(logged(5, "retrying without the AAC bitstream filter"));
    EXPECT_TRUE(logged(1, "Merging audio and video"));
    EXPECT_TRUE(logged(4, "Extracting audio"));
    // Checked once after all five are done, so a temporary file left by any of them is caught.
    for (const auto& entry : fs::directory_iterator(env_.downloads))
        EXPECT_EQ(entry.path().string().find(".jorv-tmp."), std::string::npos) << entry.path();
}

// Asks output_path directly and starts no download, so only the choice of names and what is stored
// in the record are under test.
TEST_F(StreamDownload, TheOutputKeepsAnEarlierWorkFolderElseTakesAFreeName) {
    struct Case {
        const char* what;
        const char* name;
        std::optional<std::string> temp;  // the record's, relative to the downloads folder
        bool audio_only;
        core::DuplicateAction duplicates;
        const char* output;  // relative to the downloads folder
    };
    // In the first case the record says Other.mp4 but its work folder is Movie.mp4.jorvpart.d. The
    // folder wins: its name without the suffix gives Movie.mp4, so pieces already fetched stay
    // usable.
    const Case cases[] = {
        {"an earlier run's work folder", "Other.mp4", "Movie.mp4.jorvpart.d", false,
         core::DuplicateAction::Rename, "Movie.mp4"},
        {"audio only", "song.mp4", std::nullopt, true, core::DuplicateAction::Rename, "song.m4a"},
        {"audio only, already m4a", "tune.m4a", std::nullopt, true, core::DuplicateAction::Rename,
         "tune.m4a"},
        {"a file of that name", "taken.mp4", std::nullopt, false, core::DuplicateAction::Rename,
         "taken (1).mp4"},
        {"a file of that name, overwritten", "taken.mp4", std::nullopt, false,
         core::DuplicateAction::Overwrite, "taken.mp4"},
    };
    fs::create_directories(env_.downloads);
    // The two cases named taken.mp4 meet this file. Its content also tells later whether choosing
    // a path touched it.
    std::ofstream(env_.downloads / "taken.mp4") << "mine";
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        // Ids run from 1 in the order of the cases, and the second loop counts up again in the
        // same way to find each case's record.
        auto rec = stream(++id, core::Kind::Hls, "/hls/master.m3u8", c.name);
        if (c.temp) rec.temp_path = (env_.downloads / *c.temp).string();
        rec.media_audio_only = c.audio_only;
        env_.seed(rec);
    }
    auto m = env_.start();
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rec = *m.inner()->record(++id);
        // A changed copy is handed to output_path and not stored, so each case has its own
        // duplicate action without affecting the next one.
        auto settings = m.inner()->settings();
        settings.duplicate_action = c.duplicates;
        auto output = media_task::output_path(*m.inner(), rec, settings);
        EXPECT_EQ(output, env_.downloads / c.output);
        // Stored, so that the next run finds the same names.
        auto stored = *m.inner()->record(id);
        // The work folder is always named after the output. For the taken name that is "taken
        // (1).mp4.jorvpart.d", so the number chosen now is found again on the next run.
        EXPECT_EQ(stored.temp_path, (env_.downloads / c.output).string() + ".jorvpart.d");
        // With an earlier work folder it is temp_path that carries the choice, so the stored file
        // name is checked only for the cases that began without one.
        if (!c.temp) {
            EXPECT_EQ(stored.file_name, c.output);
        }
    }
    m.close();
    // Overwrite settles only which path is used. The earlier file has to survive this step, since
    // nothing has been downloaded yet that could replace it.
    EXPECT_EQ(tests::read_file(env_.downloads / "taken.mp4"), "mine");
}

TEST_F(StreamDownload, EncryptedAndLiveStreamsAreRefused) {
    // Both refusals come from reading the playlist, and each download must end as Failed with a
    // reason instead of leaving a partial file that looks finished.
    auto done = run({stream(1, core::Kind::Hls, "/hls/aes/index.m3u8", "aes.mp4"),
                     stream(2, core::Kind::Hls, "/hls/live/index.m3u8", "live.mp4")});
    EXPECT_EQ(done[0].status, DownloadStatus::Failed);
    // The error on the record is the sentence for the user, while the log line checked after it
    // names the playlist feature that led to the refusal.
    EXPECT_EQ(done[0].error,
              "this stream is encrypted (DRM or AES); Jorv does not download protected streams");
    EXPECT_TRUE(logged(1, "The stream is encrypted (EXT-X-KEY / ContentProtection)"));
    EXPECT_EQ(done[1].status, DownloadStatus::Failed);
    EXPECT_EQ(done[1].error, "live streams are not supported yet");
    EXPECT_TRUE(logged(2, "The stream is live (no end of playlist)"));
}

TEST_F(StreamDownload, WithoutFfmpegASingleTsTrackIsKeptAsTsAndSeparateTracksFail) {
    // With no folders to search, ffmpeg cannot be found even on a machine that has it. The
    // override is static and not part of the fixture, so it outlives the test unless it is put
    // back.
    core::adds::TestHooks::program_search("", std::vector<fs::path>{});
    fs::create_directories(env_.downloads);
    // The name taken is clip.ts although the download asks for clip.mp4. The clash appears only
    // once the extension changes, so a free name has to be looked for again at that point.
    std::ofstream(env_.downloads / "clip.ts") << "mine";
    // The first playlist holds a single video track, which can be kept as joined TS. The master
    // has its sound in a separate rendition, which cannot become one file without ffmpeg.
    auto done = run({stream(1, core::Kind::Hls, "/hls/v0/index.m3u8", "clip.mp4"),
                     stream(2, core::Kind::Hls, "/hls/master.m3u8", "both.mp4")});
    // Put back before the first ASSERT, so that a failing check cannot leave the following tests
    // without ffmpeg.
    core::adds::TestHooks::program_search(std::nullopt, std::nullopt);
    ASSERT_EQ(done[0].status, DownloadStatus::Completed) << done[0].error.value_or("");
    EXPECT_EQ(done[0].file_name, "clip (1).ts");
    EXPECT_TRUE(logged(1, "ffmpeg not found: saved as .ts"));
    EXPECT_EQ(tests::read_file(env_.downloads / "clip.ts"), "mine") << "a file already there survives";
    EXPECT_EQ(probe(env_.downloads / "clip (1).ts").kinds, std::vector<std::string>{"video"});
    EXPECT_EQ(done[1].status, DownloadStatus::Failed);
    EXPECT_EQ(done[1].error, "ffmpeg is needed to merge audio and video but was not found");
}

// Polls until the download's record satisfies `pred`.
bool wait_record(core::Manager& m, std::uint64_t id,
                 const std::function<bool(const core::DownloadRecord&)>& pred,
                 std::chrono::seconds max = std::chrono::seconds(60)) {
    // The record is dereferenced at every poll, so the id must exist for the whole wait. A timeout
    // gives false, which is why callers wrap this in ASSERT_TRUE.
    return eventually([&] { return pred(*m.inner()->record(id)); }, max);
}

// Counts only finished pieces with the .seg extension, so joined tracks and other files in the
// work folder do not matter. The error code makes a folder that does not exist yet count as 0,
// which lets a test poll before the run has created it.
std::size_t pieces_on_disk(const fs::path& work) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) n += e.path().extension() == ".seg" ? 1 : 0;
    return n;
}

TEST_F(StreamDownload, APausedDownloadResumesWithThePiecesOnDiskAndMakesTheSameFrames) {
    // Slow enough to be caught halfway.
    testservers::Nginx slow(
        {.root = media().root(), .https = false, .ca = nullptr, .server_extra = "limit_rate 8k;"});
    auto rec = stream(1, core::Kind::Hls, "/hls/long/index.m3u8", "long.mp4");
    rec.url = slow.url("/hls/long/index.m3u8");
    // nginx applies limit_rate to each connection, so two connections at 8 KiB/s hold this
    // download to about 16 KiB/s in total, and the pause can land before the end.
    rec.max_connections = 2;
    // The control: the same playlist from the fast server, never paused. Its frames are what the
    // resumed file has to match.
    auto whole = stream(2, core::Kind::Hls, "/hls/long/index.m3u8", "whole.mp4");
    env_.seed(rec);
    env_.seed(whole);
    auto m = env_.start();
    auto work = env_.downloads / "long.mp4.jorvpart.d";
    m.inner()->start({1, 2});
    ASSERT_TRUE(eventually([&] { return pieces_on_disk(work) >= 5; }, std::chrono::seconds(60)));
    m.inner()->pause({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Stopped; }));
    // Counted after the record says Stopped and not when the pause is asked for, because a piece
    // may still land in between. The log line checked below must give exactly this number.
    auto kept = pieces_on_disk(work);
    EXPECT_GE(kept, 5u);
    // The playlist has 40 segments, so fewer than that proves that the pause came before all were
    // fetched and that the resume had work left.
    EXPECT_LT(kept, 40u);
    m.inner()->start({1});
    ASSERT_TRUE(wait_record(
        m, 1, [](const auto& r) { return r.status == DownloadStatus::Completed; },
        std::chrono::seconds(120)));
    ASSERT_TRUE(wait_record(m, 2, [](const auto& r) { return r.status == DownloadStatus::Completed; }));
    logs_[1] = m.inner()->detail(1)->log;
    m.close();
    // The equal count shows that each piece kept on disk was taken over, with none thrown away or
    // fetched again.
    EXPECT_TRUE(logged(1, "Resuming: " + std::to_string(kept) + " of 40 segments are already on disk"));
    auto resumed = frames(env_.downloads / "long.mp4");
    // Two empty lists would compare equal, so the frames must first be shown to exist.
    EXPECT_FALSE(resumed.empty());
    EXPECT_EQ(resumed, frames(env_.downloads / "whole.mp4"));
}

TEST_F(StreamDownload, PausingDuringFfmpegKillsItAndKeepsTheJoinedTracks) {
    // An ffmpeg that never ends, and tells where it runs.
    auto fake = env_.dir.path() / "slow-ffmpeg";
    auto pid_file = env_.dir.path() / "ffmpeg.pid";
    // The shell writes its own process id and then turns into sleep through exec, which keeps that
    // id. The number in the file is therefore the very process the manager has to kill, with no
    // child left to outlive it.
    std::ofstream(fake) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 60\n";
    fs::permissions(fake, fs::perms::owner_all);
    auto settings = env_.settings();
    settings.ffmpeg_path = fake.string();
    // Replaces the settings from SetUp, and has to happen before the start so that the run uses
    // the fake program.
    env_.seed_settings(settings);
    env_.seed(stream(1, core::Kind::Hls, "/hls/master.m3u8", "movie.mp4"));
    auto m = env_.start();
    m.inner()->start({1});
    // The shell creates the file before echo writes to it, so existence alone could lead to
    // reading an empty process id.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; },
                           std::chrono::seconds(60)));
    auto pid = std::stoi(tests::read_file(pid_file));
    m.inner()->pause({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Stopped; }));
    // Signal 0 delivers nothing and only asks whether the process exists. It still succeeds for a
    // killed child nobody has waited for, so this also shows that the child was reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
        << "ffmpeg was killed";
    auto work = env_.downloads / "movie.mp4.jorvpart.d";
    // Both joined tracks must outlast the kill, because the second run continues from them.
    EXPECT_TRUE(fs::exists(work / "video.ts"));
    EXPECT_TRUE(fs::exists(work / "audio.ts"));
    for (const auto& entry : fs::directory_iterator(env_.downloads))
        EXPECT_EQ(entry.path().string().find(".jorv-tmp."), std::string::npos) << entry.path();

    // With the path cleared, the second run has to find a real ffmpeg by itself. The change goes
    // in through the running manager, so it must apply without a restart.
    settings.ffmpeg_path.clear();
    m.inner()->store_settings(settings);
    m.inner()->start({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Completed; }));
    logs_[1] = m.inner()->detail(1)->log;
    m.close();
    EXPECT_TRUE(logged(1, "Resuming: "));
    EXPECT_EQ(probe(env_.downloads / "movie.mp4").kinds, (std::vector<std::string>{"video", "audio"}));
}

TEST_F(StreamDownload, TheSpeedLimitsHoldOnAStream) {
    // The total size of the segments, from which the shortest time allowed under the limit is
    // worked out below.
    std::uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(media().root() / "hls" / "long"))
        if (e.path().extension() == ".ts") bytes += fs::file_size(e.path());
    // The download's own limit, then the one for all downloads, each 16 KiB/s.
    for (bool everyone : {false, true}) {
        SCOPED_TRACE(everyone ? "for all downloads" : "the download's own");
        // Both passes share one environment, so the second needs an id and a file name of its own
        // beside the finished download of the first.
        std::uint64_t id = everyone ? 2 : 1;
        auto rec = stream(id, core::Kind::Hls, "/hls/long/index.m3u8", everyone ? "all.mp4" : "limited.mp4");
        if (!everyone) rec.speed_limit = 16;  // KiB/s
        // As for a file: the run's meter never sees more than the limit and the small credit a bucket holds.
        env_.seed(rec);
        auto m = env_.start();
        // In this pass the record has no limit of its own, so only the setting can slow it down.
        // It is stored before the download starts, so that no early piece goes by unlimited.
        if (everyone) {
            auto settings = m.inner()->settings();
            settings.speed_limit_enabled = true;
            settings.speed_limit = 16;
            m.inner()->store_settings(settings);
        }
        auto start = std::chrono::steady_clock::now();
        m.inner()->start({id});
        // The highest speed seen at any poll, since a reading taken only at the end would miss a
        // burst in the middle.
        std::uint64_t fastest = 0;
        auto ended = [&] {
            auto s = m.inner()->record(id)->status;
            return s == DownloadStatus::Completed || s == DownloadStatus::Failed;
        };
        EXPECT_TRUE(eventually(
            [&] {
                // The speed is sampled before the end is tested, so even the last poll adds a
                // reading.
                fastest = std::max<std::uint64_t>(fastest, m.inner()->detail(id)->info.speed);
                return ended();
            },
            std::chrono::seconds(120)));
        // The time includes planning and joining, which can only lengthen it. As an example,
        // 327,680 bytes at 16 KiB/s need 20 s, and the factor 0.8 accepts anything from 16 s up,
        // leaving room for the first burst.
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto done = *m.inner()->record(id);
        m.close();
        ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
        // A lower bound only: the limit may be kept more strictly, never less.
        EXPECT_GE(took, 0.8 * static_cast<double>(bytes) / (16 * 1024)) << bytes << " bytes";
        // Shows that the meter was read while bytes were flowing. Without it the upper bound below
        // would also pass with nothing measured.
        EXPECT_GT(fastest, 0u);
        // The ceiling is 65,536 bytes a second, four times the limit: loose enough for short
        // bursts in the meter, yet enough to catch a limit that is not applied.
        EXPECT_LT(fastest, 4 * 16 * 1024u);
    }
}

TEST_F(StreamDownload, AFailedRunTellsThePlayerThroughItsHandle) {
    testservers::FaultServer server;
    server.route("/index.m3u8",
                 {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ns0.ts\n#EXT-X-ENDLIST\n",
                  .content_type = "application/vnd.apple.mpegurl"});
    // Three failures, with a second and a half of backoff between them: time to take the handle.
    server.route("/s0.ts", {.content = "never", .script = std::vector(3, testservers::Reply{.status = 500})});
    // The scripted 500 answers are served before the route's content, so the body "never" would go
    // only to a fourth request, and the run gives up before making one.
    auto rec = stream(1, core::Kind::Hls, "/x", "f.ts");
    rec.url = server.url("/index.m3u8");
    env_.seed(rec);
    auto m = env_.start();
    m.inner()->start({1});
    // A shared pointer, so the handle can still be asked after the run that made it has ended, as
    // a player holding it would do.
    std::shared_ptr<core::PlayHandle> handle;
    ASSERT_TRUE(eventually([&] {
        // There is no run object until the download is really running, and its handle may come
        // later still, so the poll goes on until both are there.
        if (auto live = m.inner()->run_of(1)) handle = live->play_handle;
        return handle != nullptr;
    }));
    // Taken while the piece is still being retried: one failed answer must not tell the player to
    // give up while the run still has tries left.
    EXPECT_FALSE(handle->failed());
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Failed; }));
    EXPECT_TRUE(handle->failed());
    m.close();
}

TEST_F(StreamDownload, PausingWhileThePlaylistIsFetchedStops) {
    testservers::FaultServer server;
    // The body stops after 10 bytes, just past the first playlist line, so the fetch cannot finish
    // on its own and only the pause can end it.
    server.route("/index.m3u8", {.content = "#EXTM3U\n" + std::string(100000, '#'), .stall_after = 10});
    auto rec = stream(1, core::Kind::Hls, "/x", "p.mp4");
    rec.url = server.url("/index.m3u8");
    env_.seed(rec);
    auto m = env_.start();
    m.inner()->start({1});
    // Waits until the server has seen the request, so that the pause meets a fetch under way and
    // not a download that has yet to begin.
    ASSERT_TRUE(eventually([&] { return !server.requests("/index.m3u8").empty(); }));
    m.inner()->pause({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Stopped; }));
    // A pause asked for by the user is not a failure, so the aborted fetch must leave no error on
    // the record.
    EXPECT_FALSE(m.inner()->record(1)->error);
    m.close();
}

TEST_F(StreamDownload, ARenamedOrMovedPausedStreamResumesFromItsPieces) {
    testservers::Nginx slow({.root = media().root(),
                             .https = false,
                             .ca = nullptr,
                             .server_extra = "limit_rate 8k;",
                             .http_extra = {}});
    auto rec = stream(1, core::Kind::Hls, "/hls/long/index.m3u8", "long.mp4");
    rec.url = slow.url("/hls/long/index.m3u8");
    rec.max_connections = 2;
    // A run that ended before its first piece left a work folder's name and no folder.
    auto early = stream(2, core::Kind::Hls, "/x", "early.mp4");
    // Renaming this download below has to cope with a stored folder path that leads nowhere.
    early.temp_path = (env_.downloads / "early.mp4.jorvpart.d").string();
    env_.seed(rec);
    env_.seed(early);
    auto m = env_.start();
    m.inner()->start({1});
    auto first = env_.downloads / "long.mp4.jorvpart.d";
    ASSERT_TRUE(eventually([&] { return pieces_on_disk(first) >= 5; }, std::chrono::seconds(60)));
    m.inner()->pause({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) { return r.status == DownloadStatus::Stopped; }));
    // Counted once the run has stopped. Each move below must keep this number, and the resume must
    // report it.
    auto kept = pieces_on_disk(first);

    core::DownloadPatch rename;
    rename.file_name = "renamed.mp4";
    // Renaming a paused stream has to move its work folder as well, because the next run takes its
    // name and its pieces from temp_path.
    ASSERT_TRUE(m.inner()->update(1, rename));
    auto renamed = env_.downloads / "renamed.mp4.jorvpart.d";
    EXPECT_EQ(m.inner()->record(1)->temp_path, renamed.string());
    EXPECT_EQ(pieces_on_disk(renamed), kept);
    EXPECT_FALSE(fs::exists(first));

    // The test does not create the folder "sub", so moving the download there has to make it
    // before the pieces can follow.
    auto moved = env_.downloads / "sub" / "moved.mp4";
    ASSERT_TRUE(m.inner()->move_download(1, moved.string()));
    EXPECT_EQ(m.inner()->record(1)->temp_path, moved.string() + ".jorvpart.d");
    EXPECT_EQ(pieces_on_disk(moved.string() + ".jorvpart.d"), kept);
    EXPECT_FALSE(fs::exists(renamed));

    // The same patch goes to the second download. The name is free again because the first has
    // moved into "sub", and the rename must succeed although there is no folder on disk to move.
    auto later = m.inner()->update(2, rename);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(m.inner()->record(2)->file_name, "renamed.mp4");
    // The stored path follows the new name even with nothing on disk, so a later run would look in
    // the right place.
    EXPECT_EQ(m.inner()->record(2)->temp_path, renamed.string());

    m.inner()->start({1});
    ASSERT_TRUE(wait_record(
        m, 1, [](const auto& r) { return r.status == DownloadStatus::Completed; },
        std::chrono::seconds(120)));
    logs_[1] = m.inner()->detail(1)->log;
    m.close();
    EXPECT_TRUE(logged(1, "Resuming: " + std::to_string(kept) + " of 40 segments are already on disk"));
    EXPECT_FALSE(frames(moved).empty());
    std::vector<std::string> left;
    // The search is recursive because the file now lies in a subfolder, and a work folder
    // forgotten at any of the three places has to show.
    for (const auto& e : fs::recursive_directory_iterator(env_.downloads))
        if (e.path().string().ends_with(".jorvpart.d")) left.push_back(e.path().string());
    // The streamed message is evaluated only when the check fails, and then the list has an entry,
    // so front() is valid there.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(StreamDownload, AnAddThatAsksToOverwriteReplacesTheFileThere) {
    struct Case {
        core::DuplicateAction action;
        const char* saved;
    };
    const Case cases[] = {{core::DuplicateAction::Overwrite, "p.mp4"},
                          {core::DuplicateAction::Rename, "p (1).mp4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        // Each pass starts from a folder holding only the user's file. It is cleared while no
        // manager is open, since the previous pass closed its own.
        fs::remove_all(env_.downloads);
        fs::create_directories(env_.downloads);
        std::ofstream(env_.downloads / "p.mp4") << "mine";
        // The settings ask; the add's own answer is the one that counts.
        auto m = env_.start();
        core::AddRequest req;
        req.url = media().url("/hls/master.m3u8");
        req.kind = core::Kind::Hls;
        req.file_name = "p.mp4";
        req.save_dir = env_.downloads.string();
        req.duplicate_action = c.action;
        req.start_now = true;
        // Goes through add() instead of a seeded record, because the duplicate action is part of
        // the request and a seeded record would bypass it.
        auto id = m.inner()->add(req);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(wait_record(m, *id, [](const auto& r) {
            return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
        }));
        auto done = *m.inner()->record(*id);
        m.close();
        ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
        EXPECT_EQ(done.file_name, c.saved);
        EXPECT_EQ(probe(env_.downloads / c.saved).kinds, (std::vector<std::string>{"video", "audio"}));
        // After an overwrite p.mp4 is the new download, already probed above. Only the renamed
        // case leaves an earlier file whose content can be checked.
        if (c.action != core::DuplicateAction::Overwrite) {
            EXPECT_EQ(tests::read_file(env_.downloads / "p.mp4"), "mine");
        }
    }
}

TEST_F(StreamDownload, WebmAudioOnlyKeepsAContainerForItsCodec) {
    struct Case {
        // Empty means that no name was given, so one is made from the address: manifest.mpd
        // becomes manifest.webm.
        std::optional<std::string> typed;
        const char* saved;
    };
    // The container follows the codec and not the name typed: "My Tune.m4a" loses its extension
    // for .webm, and "Song", which has none, gains one. In the HLS tests above the same option
    // gives .m4a.
    const Case cases[] = {
        {std::nullopt, "manifest.webm"}, {"My Tune.m4a", "My Tune.webm"}, {"Song", "Song.webm"}};
    auto m = env_.start();
    std::vector<std::uint64_t> ids;
    // All three start under one manager from the same manifest, so their names and work folders
    // must not mix.
    for (const auto& c : cases) {
        core::AddRequest req;
        req.url = media().url("/dash/webm/manifest.mpd");
        req.kind = core::Kind::Dash;
        req.file_name = c.typed;
        req.save_dir = env_.downloads.string();
        req.media_audio_only = true;
        req.start_now = true;
        auto id = m.inner()->add(req);
        ASSERT_TRUE(id) << id.error();
        ids.push_back(*id);
    }
    // Waiting in turn is enough, since the downloads run on meanwhile, and each wait has its own
    // time allowance.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].saved);
        ASSERT_TRUE(wait_record(m, ids[i], [](const auto& r) {
            return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
        }));
        auto done = *m.inner()->record(ids[i]);
        ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
        EXPECT_EQ(done.file_name, cases[i].saved);
        auto p = probe(env_.downloads / cases[i].saved);
        EXPECT_EQ(p.kinds, std::vector<std::string>{"audio"});
        EXPECT_NEAR(p.duration, 4.0, 0.3);
    }
    m.close();
}

TEST_F(StreamDownload, AFullDiskDuringTheJoinDropsThePartialJoinAndKeepsThePieces) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The disk made from this sum takes the pieces, half as much again and 64 KiB. With pieces of
    // 1,000,000 bytes that is 1,565,536: the pieces fit, but a full second copy needs 2,000,000.
    // This works only while half the pieces come to more than 64 KiB.
    std::uint64_t pieces = 0;
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(media().root() / "hls" / "v0"))
        if (e.path().extension() == ".ts") {
            pieces += fs::file_size(e.path());
            ++count;
        }
    // Room for the pieces and a part of their join.
    SmallDisk disk(env_.dir.path() / "small", pieces + pieces / 2 + 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto rec = stream(1, core::Kind::Hls, "/hls/v0/index.m3u8", "clip.mp4");
    // The work folder lies beside the output, so saving here puts both the pieces and their join
    // on the small disk.
    rec.save_dir = (env_.dir.path() / "small").string();
    env_.seed(rec);
    auto m = env_.start();
    m.inner()->start({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) {
        return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
    }));
    auto failed = *m.inner()->record(1);
    auto work = env_.dir.path() / "small" / "clip.mp4.jorvpart.d";
    EXPECT_EQ(failed.status, DownloadStatus::Failed);
    EXPECT_EQ(failed.error, "cannot write to disk: No space left on device");
    // Every piece must still be there. Deleting pieces to gain room, or as clean-up after the
    // failure, would force the next run to fetch them again.
    EXPECT_EQ(pieces_on_disk(work), count);
    EXPECT_FALSE(fs::exists(work / "video.ts")) << "the partial join is gone";

    // Eight times the pieces plus 1 MiB holds the pieces, their join and the finished file
    // together, so the second run cannot fail for want of room.
    ASSERT_TRUE(disk.grow(8 * pieces + 1024 * 1024));
    m.inner()->start({1});
    ASSERT_TRUE(wait_record(m, 1, [](const auto& r) {
        return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
    }));
    auto done = *m.inner()->record(1);
    logs_[1] = m.inner()->detail(1)->log;
    m.close();
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    // The same count on both sides means that the second run found every segment on disk and had
    // only the join left to do.
    EXPECT_TRUE(logged(1, fmt::format("Resuming: {} of {} segments are already on disk", count, count)));
    EXPECT_EQ(probe(env_.dir.path() / "small" / "clip.mp4").kinds, std::vector<std::string>{"video"});
}

// A stream that finishes while the download list cannot be saved, then a quit before there is room: the
// next start ends with one file under the download's own name, not a second download beside it.
TEST_F(StreamDownload, AFinishWhileTheDataDiskIsFullThenAQuitLeavesOneFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    SmallDisk data(env_.data, 4 << 20);
    if (!data.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The mount hides whatever SetUp wrote into the data folder, so the settings have to be seeded
    // again on the new disk.
    env_.seed_settings(env_.settings());
    env_.seed(stream(1, core::Kind::Hls, "/hls/v0/index.m3u8", "clip.mp4"));
    auto ended = [](const core::DownloadRecord& r) {
        return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
    };
    {
        auto m = env_.start();
        auto& inner = *m.inner();
        // Declared inside the block, so the filler lasts through the explicit close below and is
        // gone before the manager starts again.
        tests::DiskFiller fill(env_.data / "filler");
        ASSERT_TRUE(fill.filled());
        // A full disk does not yet mean that saving fails, as the database may still have room in
        // files it already has. Adding until a save is refused makes sure that the download's
        // finish cannot be stored.
        ASSERT_TRUE(core::testing::add_until_saving_fails(inner));
        inner.start({1});
        ASSERT_TRUE(wait_record(m, 1, ended));
        // A quit while the disk is still full: what the store kept is lost with it.
        m.close();
    }
    // The store may still hold the download as unfinished although its file is on disk, so this
    // start has to recognise the result instead of fetching beside it.
    auto done = run_again_to_its_end(1);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    EXPECT_EQ(done.file_name, "clip.mp4");
    // An exact list, so a second copy named "clip (1).mp4" or a work folder left behind fails the
    // test.
    EXPECT_EQ(names_in(env_.downloads), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(probe(env_.downloads / "clip.mp4").kinds, std::vector<std::string>{"video"});
}

// A stream stores nothing while it runs, so a data disk that fills during the run is first met at its
// finish. Whether its own record or only the completion after it was lost with a quit, the next start
// finishes from what is on disk: no piece fetched again, one file, its bytes.
TEST_F(StreamDownload, ADataDiskThatFillsDuringTheRunThenAQuitFetchesNothingAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    SmallDisk data(env_.data, 4 << 20);
    if (!data.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Without ffmpeg the finished file is the plain join of the pieces, which is what lets the end
    // of the test compare it byte for byte.
    core::adds::TestHooks::program_search("", std::vector<fs::path>{});
    testservers::FaultServer server;
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";
    std::string whole;
    for (int i = 0; i < 3; ++i) {
        // The pieces differ in letter and in length, 1008, 1009 and 1010 bytes, so one that is
        // lost, doubled or out of order changes the joined result.
        auto content = fmt::format("piece {} ", i) + std::string(1000 + i, static_cast<char>('a' + i));
        whole += content;
        testservers::Route r{.content = content};
        // The plan waits here while the disk is filled.
        if (i == 1) r.script = {testservers::Reply{.status = 503, .headers = {{"Retry-After", "3"}}}};
        server.route(fmt::format("/p/s{}.ts", i), r);
        playlist += fmt::format("#EXTINF:1.0,\ns{}.ts\n", i);
    }
    server.route("/p/index.m3u8",
                 {.content = playlist + "#EXT-X-ENDLIST\n", .content_type = "application/vnd.apple.mpegurl"});
    auto rec = stream(1, core::Kind::Hls, "/x", "clip.ts");
    rec.url = server.url("/p/index.m3u8");
    rec.max_connections = 1;
    env_.seed(rec);
    auto ended = [](const core::DownloadRecord& r) {
        return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
    };
    {
        auto m = env_.start();
        m.inner()->start({1});
        // A status text appears once the run is waiting to retry piece 1, whose first answer is a
        // 503 asking for 3 s. Those seconds are the time in which the disk has to be filled.
        ASSERT_TRUE(eventually(
            [&] {
                auto live = m.inner()->run_of(1);
                return live && live->progress().status_text.has_value();
            },
            std::chrono::seconds(60)));
        // A reader's snapshot keeps the log from starting over in the room it has: every write needs
        // new room on the full disk.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2((env_.data / "jorv.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        // BEGIN alone takes no snapshot in SQLite. The SELECT is what starts the read, so it must
        // run before the disk is filled, and the transaction stays open on purpose.
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM downloads;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        tests::DiskFiller fill(env_.data / "filler");
        ASSERT_TRUE(fill.filled());
        ASSERT_TRUE(wait_record(m, 1, ended));
        m.close();
        // Closed after the manager, so the snapshot still stands while the manager makes its last
        // attempts to write.
        sqlite3_close(reader);
    }
    auto done = run_again_to_its_end(1);
    core::adds::TestHooks::program_search(std::nullopt, std::nullopt);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    // Counted over both runs: piece 1 was asked for twice because of its 503, the others once. Any
    // higher number means that the second start fetched again what was already on disk.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server.requests(fmt::format("/p/s{}.ts", i)).size(), i == 1 ? 2u : 1u) << "piece " << i;
    EXPECT_EQ(names_in(env_.downloads), std::vector<std::string>{"clip.ts"});
    // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of bytes.
    EXPECT_TRUE(tests::read_file(env_.downloads / "clip.ts") == whole);
}

// A playlist of byte-range pieces of media.ts: 16 KiB from 16 KiB on, then the next two.
const std::string kRangedPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:1\n"
    "#EXTINF:1.0,\n#EXT-X-BYTERANGE:16384@16384\nmedia.ts\n"
    "#EXTINF:1.0,\n#EXT-X-BYTERANGE:16384\nmedia.ts\n"
    "#EXTINF:1.0,\n#EXT-X-BYTERANGE:16384\nmedia.ts\n#EXT-X-ENDLIST\n";

// A server whose 206 starts 4 KiB early (and says so) ends the download failed with the reason, never
// completed; one such answer among right ones is retried, and the status tells the wait as the segmented
// engine's does.
TEST_F(StreamDownload, ByteRangePiecesTakeOnlyTheirOwnRangeAndTheStatusTellsARetry) {
    core::adds::TestHooks::program_search("", std::vector<fs::path>{});
    std::string content;
    // Each line is 8 bytes and holds its own number, so 8,192 lines make 65,536 bytes and no two
    // places look alike. Bytes taken 4 KiB too early can therefore not pass for the right ones.
    for (int i = 0; content.size() < 65536; ++i) content += fmt::format("{:07}\n", i);
    testservers::FaultServer server;
    const testservers::Route playlist{.content = kRangedPlaylist,
                                      .content_type = "application/vnd.apple.mpegurl"};
    server.route("/early/index.m3u8", playlist);
    // Both ends of each answer move with the shift. A request for bytes 16384 to 32767 gets 12288
    // to 28671, the right length from the wrong place, which only the Content-Range header gives
    // away.
    server.route("/early/media.ts", {.content = content, .range_shift = -4096, .shift_end = true});
    server.route("/once/index.m3u8", playlist);
    testservers::Reply early{.status = 206,
                             .headers = {{"Content-Range", "bytes 12288-28671/65536"}},
                             .body = content.substr(12288, 16384)};
    // Only the first request gets the early answer. After the script is used up the route serves
    // its content properly, so the retry succeeds.
    server.route("/once/media.ts", {.content = content, .script = {early}});
    auto shifted = stream(1, core::Kind::Hls, "/x", "early.ts");
    shifted.url = server.url("/early/index.m3u8");
    auto once = stream(2, core::Kind::Hls, "/x", "once.ts");
    once.url = server.url("/once/index.m3u8");
    // With one connection the first request is for the first piece, at 16384, which is the piece
    // the scripted answer and the expected status text are about.
    once.max_connections = 1;
    env_.seed(shifted);
    env_.seed(once);
    auto m = env_.start();
    m.inner()->start({1, 2});
    // Keeps the status seen during the wait, which is gone from the progress once the retry
    // succeeds. The poll also ends on completion, so a retry that was not shown fails at the
    // comparison and not after a minute.
    std::optional<std::string> shown;
    EXPECT_TRUE(eventually(
        [&] {
            if (auto live = m.inner()->run_of(2); live && live->progress().status_text)
                shown = live->progress().status;
            return shown || m.inner()->record(2)->status == DownloadStatus::Completed;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(shown, "Retrying (1 of 2) in 1 s: server sent bytes from 12288 instead of 16384");
    auto ended = [](const auto& r) {
        return r.status == DownloadStatus::Completed || r.status == DownloadStatus::Failed;
    };
    ASSERT_TRUE(wait_record(m, 1, ended));
    ASSERT_TRUE(wait_record(m, 2, ended));
    auto failed = *m.inner()->record(1);
    auto done = *m.inner()->record(2);
    m.close();
    core::adds::TestHooks::program_search(std::nullopt, std::nullopt);

    EXPECT_EQ(failed.status, DownloadStatus::Failed);
    // Its pieces run at once: whichever got the second wrong answer is named.
    EXPECT_TRUE(std::regex_search(failed.error.value_or(""),
                                  std::regex(": server sent bytes from \\d+ instead of \\d+ \\(twice from "
                                             "this server: its byte ranges cannot be trusted\\)$")))
        << failed.error.value_or("");
    EXPECT_FALSE(fs::exists(env_.downloads / "early.ts"));
    // The wrong bytes must not have been kept as a piece, or a later resume would join them into
    // the file.
    EXPECT_EQ(pieces_on_disk(env_.downloads / "early.ts.jorvpart.d"), 0u);
    ASSERT_EQ(done.status, DownloadStatus::Completed) << done.error.value_or("");
    // The three pieces cover 16384 to 65535 without a gap, so the result is the media file without
    // its first 16 KiB.
    EXPECT_TRUE(tests::read_file(env_.downloads / done.file_name) == content.substr(16384))
        << "the pieces' own bytes";
}

// The head of a plain file is read for its fragment index, whose offsets count from the file's first
// byte: a head the server sends from elsewhere is no plan, never one of misplaced pieces.
TEST(SitePlay, APlainFilesHeadFromElsewhereGivesNoPlan) {
    // Builds an MP4 box: a 4-byte size, most significant byte first, then the type and the body.
    // The size counts its own 8 bytes of header, so the 36-byte index below gives a box of 44.
    auto box = [](std::string_view type, const std::string& body) {
        auto size = static_cast<std::uint32_t>(8 + body.size());
        std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                        static_cast<char>(size >> 8), static_cast<char>(size)};
        return out.append(type).append(body);
    };
    // A sidx (version 0) of one reference of 1,000 bytes and one second.
    const std::string sidx{0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           1,
                           0,
                           0,
                           0x03,
                           static_cast<char>(0xe8),
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           1,
                           0,
                           0,
                           0x03,
                           static_cast<char>(0xe8),
                           0,
                           0,
                           0x03,
                           static_cast<char>(0xe8),
                           static_cast<char>(0x90),
                           0,
                           0,
                           0};
    // Read from 4 KiB on, the file is a movie and an index too, with every offset 4 KiB short.
    auto file = box("free", std::string(4088, '\0')) + box("moov", std::string(16, '\0')) + box("sidx", sidx);
    // The boxes take 4096, 24 and 44 bytes, and these 1,000 bytes of media bring the file to
    // 5,164. The free box ends at exactly 4 KiB, so an answer shifted by that much begins cleanly
    // at the movie box and still parses.
    file += std::string(1000, 'm');
    testservers::FaultServer server;
    server.route("/right.mp4", {.content = file});
    server.route("/late.mp4", {.content = file, .range_shift = 4096, .shift_end = true});
    auto rt = core::rt::Runtime::create(1, 1);
    auto plan = [&](const std::string& path) {
        site::SiteStream stream{.source = site::SiteStream::Direct{server.url(path)}, .ext = "mp4"};
        // Blocks the test until the plan is ready. The client is built without a proxy, so that
        // proxy settings on the machine cannot stand between it and the local server.
        return core::rt::block_on(
            *rt, site_task::plan_site_streams(*core::http::ClientBuilder().no_proxy().build(), {stream}, {},
                                              *common::url::parse(server.url(path))));
    };
    auto right = plan("/right.mp4");
    // The control: the same bytes from a server that answers correctly do give a plan, so the
    // refusal further down can only come from the shift.
    ASSERT_TRUE(right) << right.error().display();
    ASSERT_EQ(right->tracks.at(0).pieces.size(), 2u);
    // Both ends are inclusive: in a file of 5,164 bytes the media piece runs from 4164 to 5163.
    EXPECT_EQ(right->tracks[0].pieces[1].range, (ByteRange{file.size() - 1000, file.size() - 1}));
    auto late = plan("/late.mp4");
    // Without the check on where the answer starts, the index would be read from the shifted head
    // and give a plan that looks valid, with each piece 4 KiB too early.
    ASSERT_FALSE(late) << "a plan of pieces 4 KiB off";
    EXPECT_NE(late.error().display().find("server sent bytes from 4096 instead of 0"), std::string::npos)
        << late.error().display();
}

}  // namespace
}  // namespace jorv::media
