// The player's runs of ffprobe and ffmpeg over a real manager and its player server: a Matroska file made by
// ffmpeg now is probed, remuxed into fragmented MP4 chunks fetched over HTTP, and its subtitles read; a
// newer run retires the older address; a damaged file ends its run with ffmpeg's last line; a "video" that is
// a playlist of other addresses makes the tools open none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/engine/play.hpp"
#include "core/manager/inner.hpp"
#include "core/play/hub.hpp"
#include "core/play/media.hpp"
#include "core/play/remux.hpp"
#include "core/play/remux_run.hpp"
#include "core/play/server.hpp"
#include "core/rt.hpp"
#include "media/resolve.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/core/play/player_client.hpp"
#include "tests/servers/fault_server.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
namespace ts = jorv::testservers;
using jorv::tests::fetch;
using jorv::tests::run_text;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an error, so a wrong path shows up later, in the check on the contents.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test works in the same order: settings, files and records are put in place first, then
// open() starts the manager over them, then the play functions are called with inner. Until open()
// has run, inner is null and port is 0, so wait() and path_of() cannot be used.
class PlayMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = env.settings();
        s.ffmpeg_path = "/usr/bin/ffmpeg";
        env.seed_settings(s);
    }

    // The file must already be in the downloads directory, because file_size throws when it is
    // missing. Size and downloaded come from the same number, so the record agrees with the disk.
    void finished(std::uint64_t id, const std::string& name) {
        auto rec = env.download(id, "http://127.0.0.1:9/" + name, name);
        rec.status = DownloadStatus::Completed;
        rec.size = std::filesystem::file_size(env.downloads / name);
        rec.downloaded = *rec.size;
        env.seed(rec);
    }

    // H.264 High with AC-3 sound and two SubRip tracks, the second forced; 6 s.
    void make_film(const std::string& name) {
        auto dir = env.downloads;
        ts::write_file(dir / "a.srt",
                       "1\n00:00:00,500 --> 00:00:01,500\nfirst line\n\n"
                       "2\n00:00:04,000 --> 00:00:05,500\nlast line\n\n");
        ts::write_file(dir / "b.srt", "1\n00:00:01,000 --> 00:00:02,000\nforced words\n\n");
        // The -map options fix the stream order: video is 0, sound 1, the subtitles 2 and 3. The
        // damaged-file test relies on that when it asks for streams 0 and 1 without a probe. In
        // -disposition:s:1 the count is among subtitles from zero, so it marks the second one.
        auto cmd =
            "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
            "testsrc=size=320x180:rate=24:duration=6 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 -i " +
            (dir / "a.srt").string() + " -i " + (dir / "b.srt").string() +
            " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -profile:v high -preset veryfast -pix_fmt yuv420p "
            "-c:a ac3 -c:s srt -disposition:s:1 forced " +
            (dir / name).string();
        // An ASSERT in a helper returns from the helper alone; the test that called it goes on
        // with the failure already recorded.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // A download stopped with every byte of its part file on disk, so that it plays through the server while
    // its session is opened without starting it.
    void unfinished(std::uint64_t id, const std::string& name, const std::string& bytes) {
        auto part = env.downloads / (name + ".jorvpart");
        ts::write_file(part, bytes);
        auto rec = env.download(id, "http://127.0.0.1:9/" + name, name);
        rec.status = DownloadStatus::Stopped;
        rec.size = bytes.size();
        rec.downloaded = bytes.size();
        rec.resumable = true;
        rec.temp_path = part.string();
        env.seed(rec);
        env.with_store([&](Store& st) {
            // One row covers the whole file, with its last byte included: 4096 bytes give {0,
            // 4095, 4096}. The contents must not be empty, since size() - 1 would then wrap round
            // to the largest value.
            std::vector<StoredSegment> rows{{0, bytes.size() - 1, bytes.size()}};
            st.save_progress(rec, rows);
        });
    }

    // The hub is set in the environment before start(), and the port is asked for once the manager
    // runs. Every fetch in these tests goes to that port.
    void open() {
        env.play = std::make_shared<jorv::core::PlayHub>();
        m.emplace(env.start());
        inner = m->inner();
        auto p = play::play_address(inner);
        ASSERT_TRUE(p);
        port = *p;
    }

    template <class T>
    T wait(jorv::common::Task<T> task) {
        // The calling thread blocks until the task has finished on the manager's own runtime,
        // which lets a test read as plain steps.
        return rt::block_on(*inner->runtime(), std::move(task));
    }

    // For download 7 and run 3 this gives the secret, then /7/remux/3. The secret is read from the
    // hub at each call, so the path matches the session as it is now.
    std::string path_of(std::uint64_t id, const std::string& route) {
        return "/" + play::hub(*inner).secret(id) + "/" + std::to_string(id) + "/" + route;
    }

    // Every chunk of a run until its end; the final status.
    int drain(std::uint64_t id, std::uint64_t run, std::string& out) {
        // The address carries no offset: each fetch of the same path hands out the next chunk, so
        // the order of appending is the order of the file. The loop is bounded so that a run that
        // never ends fails the test instead of hanging it.
        for (int i = 0; i < 2000; ++i) {
            auto [status, body] = fetch(port, path_of(id, "remux/" + std::to_string(run)));
            // 204 means that no chunk is ready yet, and it uses up one of the 2000 tries. Any
            // status but 200 and 204 ends the loop: the tests expect 416 after the last chunk and
            // 500 when the tool failed.
            if (status == 204) continue;
            if (status != 200) return status;
            out += body;
        }
        // No HTTP status is 0, so running out of tries cannot be taken for an expected end.
        return 0;
    }

    // Members are destroyed in reverse order: inner lets go first, then the manager goes, and the
    // environment it was started from goes last. Moving env below them would turn that round.
    ManagerEnv env;
    std::optional<Manager> m;
    std::shared_ptr<Inner> inner;
    std::uint16_t port = 0;
};

TEST_F(PlayMedia, ProbeRemuxAndSubtitlesOfAMatroskaFile) {
    make_film("film.mkv");
    finished(7, "film.mkv");
    open();
    ASSERT_TRUE(inner->play_open(7));

    auto probe = wait(play::play_probe(inner, 7));
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->video);
    ASSERT_TRUE(probe->video->codec_string);
    // In an avc1 string the first two hex digits are the profile and the next two its constraint
    // flags: 64 hex is 100, the High profile make_film asks for. The level digits after them are
    // left open, as the encoder picks the level.
    EXPECT_TRUE(probe->video->codec_string->starts_with("avc1.6400")) << *probe->video->codec_string;
    ASSERT_EQ(probe->audio.size(), 1u);
    EXPECT_EQ(probe->audio[0].codec_string, "ac-3");
    ASSERT_EQ(probe->subtitles.size(), 2u);
    EXPECT_TRUE(probe->subtitles[0].text && probe->subtitles[1].text);
    EXPECT_FALSE(probe->subtitles[0].forced);
    EXPECT_TRUE(probe->subtitles[1].forced);
    EXPECT_TRUE(probe->can_encode_video);  // Debian's ffmpeg has libx264
    ASSERT_TRUE(probe->duration);
    // Sound comes in whole AC-3 frames of 1536 samples, 32 ms at 48 kHz. Six seconds need 187.5 of
    // them, so 188 are written and the track lasts 6.016 s; the tolerance covers such rounding.
    EXPECT_NEAR(*probe->duration, 6.0, 0.2);

    RemuxRequest req;
    req.video_stream = probe->video->index;
    req.video_codec = probe->video->codec;
    req.audio_stream = probe->audio[0].index;
    // The film's AC-3 is to be encoded anew, which is why the joined file below must report aac,
    // while its picture is still h264.
    req.encode_audio = true;
    req.audio_channels = probe->audio[0].channels;
    req.subtitle_streams = {probe->subtitles[0].index, probe->subtitles[1].index};
    auto started = wait(play::play_remux(inner, 7, req));
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->urls.size(), 2u);
    // A run has two addresses for the same chunks: the first under the player's own scheme, the
    // second on the local HTTP server. drain() uses the HTTP one.
    EXPECT_EQ(started->urls[0], "jorvplay://localhost/7/remux/" + std::to_string(started->run));
    EXPECT_TRUE(started->urls[1].starts_with("http://127.0.0.1:"));

    std::string mp4;
    // 416 is the good end of a run: the player asked for more after the last chunk.
    EXPECT_EQ(drain(7, started->run, mp4), 416);
    ASSERT_GT(mp4.size(), 1000u);
    // The chunks joined end to end must form one readable MP4, and ffprobe judges that
    // independently of the player's code. The exact two lines also show that the subtitle tracks
    // stay out of the MP4.
    auto out = env.downloads / "joined.mp4";
    ts::write_file(out, mp4);
    auto streams = run_text("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out.string());
    EXPECT_EQ(streams, "h264\naac\n");

    // Every cue once, the last one included, though ffmpeg never ends it with a blank line.
    auto cues = play::play_subtitles(*inner, 7, started->run, probe->subtitles[0].index, 0);
    ASSERT_EQ(cues.cues.size(), 2u);
    EXPECT_EQ(cues.cues[0].text, "first line");
    EXPECT_NEAR(cues.cues[0].start, 0.5, 0.05);
    EXPECT_EQ(cues.cues[1].text, "last line");
    // Passing back next continues from where the last read stopped. It stays in front of a cue
    // that has no blank line after it, since more of its text could still come.
    auto again = play::play_subtitles(*inner, 7, started->run, probe->subtitles[0].index, cues.next);
    ASSERT_EQ(again.cues.size(), 1u);  // the unended last cue is read again, the page keeps it once
    EXPECT_EQ(again.cues[0].text, "last line");
    auto forced = play::play_subtitles(*inner, 7, started->run, probe->subtitles[1].index, 0);
    ASSERT_EQ(forced.cues.size(), 1u);
    EXPECT_EQ(forced.cues[0].text, "forced words");
    auto vtt =
        inner->data_dir() / "play" /
        ("7-" + std::to_string(started->run) + "-" + std::to_string(probe->subtitles[0].index) + ".vtt");
    EXPECT_TRUE(std::filesystem::exists(vtt));

    // A newer run from 3 s retires the older address, and its files go with it.
    req.start = 3;
    auto newer = wait(play::play_remux(inner, 7, req));
    ASSERT_TRUE(newer);
    EXPECT_GT(newer->run, started->run);
    EXPECT_EQ(fetch(port, path_of(7, "remux/" + std::to_string(started->run))).first, 404);
    // Asking for the subtitles of a retired run gives an empty list, not an error.
    EXPECT_TRUE(play::play_subtitles(*inner, 7, started->run, probe->subtitles[0].index, 0).cues.empty());
    std::string tail;
    // The newer run is read to its end before the check on the old subtitle file, because that
    // check looks once and does not wait.
    EXPECT_EQ(drain(7, newer->run, tail), 416);
    EXPECT_FALSE(std::filesystem::exists(vtt));

    inner->play_close(7);
    auto closed = wait(play::play_remux(inner, 7, req));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "the player closed");
}

TEST_F(PlayMedia, ARunStoppedWhileNobodyReadsItIsReleasedWithItsFiles) {
    // Far more output than every buffer on the way holds, so that ffmpeg is held up once the player
    // stops fetching, as after buffering ahead.
    auto dir = env.downloads;
    ts::write_file(dir / "a.srt", "1\n00:00:00,500 --> 00:00:01,500\nfirst line\n\n");
    // 40 s at a target of 3 Mbit/s comes to about 15 MB. With a small file ffmpeg could finish on
    // its own, and the test would no longer stop a run that is held up.
    auto cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
        "testsrc=size=640x360:rate=24:duration=40 "
        "-i " +
        (dir / "a.srt").string() +
        " -map 0 -map 1 -c:v libx264 -preset ultrafast -b:v 3M -pix_fmt yuv420p -c:s srt " +
        (dir / "big.mkv").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    finished(9, "big.mkv");
    open();
    ASSERT_TRUE(inner->play_open(9));
    auto probe = wait(play::play_probe(inner, 9));
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->video);
    ASSERT_EQ(probe->subtitles.size(), 1u);
    RemuxRequest req;
    req.video_stream = probe->video->index;
    req.video_codec = probe->video->codec;
    req.subtitle_streams = {probe->subtitles[0].index};
    // The subtitle file is named by download, run and stream. The test uses it as the sign of a
    // held run: it exists while the run is kept and must go when the run is released.
    auto vtt_of = [&](std::uint64_t run) {
        return inner->data_dir() / "play" /
               ("9-" + std::to_string(run) + "-" + std::to_string(probe->subtitles[0].index) + ".vtt");
    };
    auto released = [](const std::filesystem::path& vtt) {
        // Waits at most 400 times 50 ms, 20 s, since the release happens some time after the stop.
        // The file is looked at once more afterwards to give the answer.
        for (int i = 0; i < 400 && std::filesystem::exists(vtt); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !std::filesystem::exists(vtt);
    };
    struct Case {
        const char* how;
        std::function<void()> stop;
    };
    // The first case replaces the run through the same request, the second ends the session. An
    // ASSERT needs a function that returns void, which these lambdas do; a failure inside leaves
    // the lambda and not the test.
    const Case cases[] = {
        {"a seek starts a newer run", [&] { ASSERT_TRUE(wait(play::play_remux(inner, 9, req))); }},
        {"the player closes", [&] { inner->play_close(9); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(inner->play_open(9));
        auto started = wait(play::play_remux(inner, 9, req));
        ASSERT_TRUE(started) << started.error();
        // One chunk, then no more fetches: the player has what it wants for now. A loaded machine's ffmpeg
        // can take more than the second after which a fetch answers 204 to be asked again.
        int first = 204;
        for (int i = 0; i < 60 && first == 204; ++i)
            first = fetch(port, path_of(9, "remux/" + std::to_string(started->run))).first;
        EXPECT_EQ(first, 200);
        // The pause gives ffmpeg time to fill the buffers and come to a halt. Stopping it at once
        // would test a tool that is still writing freely.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Without this check, a subtitle file that was never made would pass for one that was
        // removed.
        ASSERT_TRUE(std::filesystem::exists(vtt_of(started->run)));
        c.stop();
        EXPECT_TRUE(released(vtt_of(started->run))) << "the stopped run is still held";
    }
    inner->play_close(9);
}

TEST_F(PlayMedia, ADamagedFileEndsItsRunWithFfmpegsLastLine) {
    make_film("film.mkv");
    auto bytes = read_all(env.downloads / "film.mkv");
    // The header and the first clusters overwritten: ffmpeg cannot read the container.
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4096); ++i)
        bytes[i] = static_cast<char>(i * 7);
    // The cast keeps the low byte of i * 7, so i = 40 gives 280 and stores 24. The size of the
    // file does not change, and a file under 4096 bytes would be overwritten whole.
    ts::write_file(env.downloads / "broken.mkv", bytes);
    finished(8, "broken.mkv");
    open();
    ASSERT_TRUE(inner->play_open(8));

    auto probe = wait(play::play_probe(inner, 8));
    EXPECT_FALSE(probe);
    if (!probe) {
        // The secret begins every path on the player's server. A tool's message can quote its
        // input, so the text handed on must not contain it.
        EXPECT_EQ(probe.error().find(play::hub(*inner).secret(8)), std::string::npos) << probe.error();
    }

    // The probe failed and gave no indexes, so the streams are named by hand in the order
    // make_film maps them.
    RemuxRequest req;
    req.video_stream = 0;
    req.audio_stream = 1;
    // Starting the run succeeds even for this file. The failure comes later, from the tool, and
    // reaches the player as status 500 on a chunk.
    auto started = wait(play::play_remux(inner, 8, req));
    ASSERT_TRUE(started) << started.error();
    std::string body;
    EXPECT_EQ(drain(8, started->run, body), 500);
    // The hub still holds the run after it has failed, so the reason can be read once the fetches
    // have ended.
    auto run = play::hub(*inner).remux_of(8);
    ASSERT_TRUE(run);
    auto failure = run->failure();
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->empty());
    EXPECT_EQ(failure->find(play::hub(*inner).secret(8)), std::string::npos) << *failure;
}

TEST_F(PlayMedia, AFileThatListsOtherAddressesMakesTheToolsOpenNoneOfThem) {
    // What a hostile server sends as a "video": a playlist whose pieces are on another local server.
    ts::FaultServer other;
    // The piece is really served, so a tool that followed the playlist would connect and be
    // counted.
    other.route("/piece.ts", {.content = std::string(4096, 'x')});
    auto playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                    other.url("/piece.ts") + "\n#EXTINF:2.0,\n" + other.url("/piece.ts?two") +
                    "\n#EXT-X-ENDLIST\n";
    unfinished(11, "hostile.mkv", playlist);
    ts::write_file(env.downloads / "done.mkv", playlist);
    finished(12, "done.mkv");
    make_film("film.mkv");
    unfinished(13, "growing.mkv", read_all(env.downloads / "film.mkv"));
    open();

    // The same playlist is met on both ways a file reaches the tools: 11 is unfinished and comes
    // through the player's server, 12 is finished and is read from disk.
    for (std::uint64_t id : {11, 12}) {
        SCOPED_TRACE(id);
        // The session is opened on the hub itself instead of through play_open, which leaves the
        // stopped download stopped.
        play::hub(*inner).open(id);
        EXPECT_FALSE(wait(play::play_probe(inner, id)));
        RemuxRequest req;
        req.video_stream = 0;
        auto started = wait(play::play_remux(inner, id, req));
        ASSERT_TRUE(started) << started.error();
        std::string body;
        EXPECT_EQ(drain(id, started->run, body), 500);
        inner->play_close(id);
    }
    // Counted after both runs have ended, so a connection made late in either one would show as
    // well.
    EXPECT_EQ(other.connections(), 0u);

    // A real film still downloading is probed and remuxed through the server, from a point in its middle.
    play::hub(*inner).open(13);
    auto input = play::play_urls(inner, 13);
    // An unfinished file needs the HTTP address, as the tools read it through the server and not
    // from its part file.
    ASSERT_TRUE(input && input->external);
    EXPECT_TRUE(input->external->starts_with("http://127.0.0.1:")) << *input->external;
    auto probe = wait(play::play_probe(inner, 13));
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->video && probe->duration);
    EXPECT_NEAR(*probe->duration, 6.0, 0.2);
    RemuxRequest req;
    req.video_stream = probe->video->index;
    req.video_codec = probe->video->codec;
    req.start = 3;
    auto started = wait(play::play_remux(inner, 13, req));
    ASSERT_TRUE(started) << started.error();
    std::string mp4;
    EXPECT_EQ(drain(13, started->run, mp4), 416);
    EXPECT_GT(mp4.size(), 1000u);
    inner->play_close(13);
}

namespace {

// A tool that notes its arguments, one a line, then runs the real one.
void noting_tool(const std::filesystem::path& dir, const std::string& name) {
    // printf repeats its format for each argument, which puts every argument on a line of its own,
    // and the quoted "$@" keeps spaces inside one. Appending gathers the arguments of several
    // runs. exec replaces the shell, so signals and the exit status belong to the real tool.
    ts::write_file(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / (name + ".args")).string() +
                                   "'\nexec /usr/bin/" + name + " \"$@\"\n");
    // The script needs its execute permission before it can be started as a tool.
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

}  // namespace

TEST_F(PlayMedia, AFinishedFileIsReadByItsPathAndNoAddressReachesTheToolsCommandLines) {
    auto tools = env.downloads / "tools";
    std::filesystem::create_directories(tools);
    noting_tool(tools, "ffmpeg");
    noting_tool(tools, "ffprobe");
    // These settings replace the ones from SetUp, which works because the manager has not started
    // yet. They name ffmpeg alone; the ffprobe beside it must be used too, since its notes are
    // checked below.
    auto s = env.settings();
    s.ffmpeg_path = (tools / "ffmpeg").string();
    env.seed_settings(s);
    // The film is made with the ffmpeg the shell finds, not the one in the settings, so this
    // command does not end up in the notes.
    make_film("film.mkv");
    finished(7, "film.mkv");
    open();
    auto file = (env.downloads / "film.mkv").string();

    // A finished file can be probed before its session is opened; play_open follows only for the
    // remux.
    auto probe = wait(play::play_probe(inner, 7));
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_TRUE(probe->video);
    ASSERT_TRUE(inner->play_open(7));
    RemuxRequest req;
    req.video_stream = probe->video->index;
    req.video_codec = probe->video->codec;
    req.audio_stream = probe->audio.at(0).index;
    req.encode_audio = true;
    auto started = wait(play::play_remux(inner, 7, req));
    ASSERT_TRUE(started) << started.error();
    std::string mp4;
    EXPECT_EQ(drain(7, started->run, mp4), 416);
    EXPECT_GT(mp4.size(), 1000u);
    inner->play_close(7);

    for (const char* tool : {"ffprobe", "ffmpeg"}) {
        SCOPED_TRACE(tool);
        auto args = read_all(tools / (std::string(tool) + ".args"));
        // The line breaks on both sides make the match a whole argument: the bare path counts, a
        // path with something like "file:" in front does not.
        EXPECT_NE(args.find("\n" + file + "\n"), std::string::npos) << args;
        EXPECT_EQ(args.find("http"), std::string::npos) << args;
    }
}

namespace {

// An HLS stream that ffmpeg makes now, 12 s at 10 frames a second, its pieces stored as the stream engine
// stores them; the track that describes them.
PlayTrack make_stream(const std::filesystem::path& dir, const std::string& type,
                      const std::string& container) {
    std::filesystem::create_directories(dir);
    auto ext = type == "fmp4" ? "m4s" : "ts";
    // A key frame every 10 frames is one per second, so the pieces can be cut at exactly 2 s: 12 s
    // give six pieces of 20 frames. With fmp4 the init file comes on top, seven entries in all.
    auto cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=10:duration=12 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -f hls -hls_time 2 -hls_playlist_type vod "
        "-hls_segment_type " +
        type + " -hls_fmp4_init_filename init.mp4 -hls_segment_filename '" + (dir / "p%d.").string() + ext +
        "' '" + (dir / "src.m3u8").string() + "'";
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    PlayTrack track{
        .kind = "video", .bandwidth = 300000, .codec = std::nullopt, .pieces = {}, .container = container};
    std::istringstream lines(read_all(dir / "src.m3u8"));
    double start = 0, duration = 0;
    // Pieces are renamed by their place in the track, the init file included. For fmp4, init.mp4
    // becomes video_0.seg with start -1 and no duration, p0 becomes video_1.seg at 0 and p1
    // video_2.seg at 2. The init file must not move the clock, or every later start would be
    // wrong.
    auto add = [&](const std::string& name, bool map) {
        auto stored = dir / ("video_" + std::to_string(track.pieces.size()) + ".seg");
        std::filesystem::rename(dir / name, stored);
        track.pieces.push_back(PlayPiece{.range = std::nullopt,
                                         .path = stored.string(),
                                         .start = map ? -1 : start,
                                         .duration = map ? 0 : duration,
                                         .map = map});
        if (!map) start += duration;
    };
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 16 characters long, its opening quote included, so the name runs from
        // there to the closing quote.
        if (line.starts_with("#EXT-X-MAP:URI=\"")) {
            add(line.substr(16, line.find('"', 16) - 16), true);
        } else if (line.starts_with("#EXTINF:")) {
            // The prefix is 8 characters long and stod stops at the comma, so "2.000000," gives 2.
            // The length stands on the line before its piece and is kept until add() uses it.
            duration = std::stod(line.substr(8));
        } else if (!line.empty() && line[0] != '#') {
            add(line, false);
        }
    }
    return track;
}

}  // namespace

TEST_F(PlayMedia, FfmpegPlaysAStreamsOutsideAddressWhileItsPiecesArrive) {
    struct Case {
        const char* type;
        const char* container;
    } cases[] = {{"mpegts", "ts"}, {"fmp4", "mp4"}};
    // The records must be seeded before open(), while the streams are made after it. Both loops
    // therefore count the same ids, from 30.
    std::uint64_t first = 30;
    for (std::uint64_t id = first; id < first + std::size(cases); ++id) {
        auto rec = env.download(id, "http://127.0.0.1:9/s" + std::to_string(id) + ".m3u8",
                                "s" + std::to_string(id) + ".mp4");
        rec.kind = Kind::Hls;
        env.seed(rec);
    }
    open();
    // Proxy variables from the machine would send the tools elsewhere, so they are removed. The
    // time limit ends a tool that waits for ever for a piece.
    const std::string no_proxy = "timeout 60 env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY ";
    for (std::uint64_t id = first; const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto dir = env.downloads / ("pieces" + std::to_string(id));
        auto track = make_stream(dir, c.type, c.container);
        ASSERT_GE(track.pieces.size(), 6u);
        // The last piece has not arrived yet.
        auto last = std::filesystem::path(track.pieces.back().path);
        // The track still lists this piece under its old path, so the player knows of it while the
        // file is absent.
        std::filesystem::rename(last, dir / "held");
        auto handle = std::make_shared<PlayHandle>();
        // The length is handed over with the track, which lets the full 12 s be known before the
        // last piece is there.
        handle->set_stream({track}, 12.0);
        play::hub(*inner).open(id);
        play::hub(*inner).update_handle(id, handle);
        auto info = play::play_urls(inner, id);
        ASSERT_TRUE(info);
        ASSERT_EQ(info->mode, PlayMode::Stream);
        ASSERT_TRUE(info->external);
        auto url = *info->external;

        // Error output joins the answer, so a failed probe reads as 0 and its message is printed
        // with the failure.
        auto probed = run_text(no_proxy + "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                               url + "' 2>&1");
        EXPECT_NEAR(std::atof(probed.c_str()), 12.0, 0.5) << probed;

        auto out = dir / "copy.ts";
        std::string copied;
        // The copy needs its own thread, because the test must put the piece back while ffmpeg is
        // reading. The string is written there and read after join(), so the two threads do not
        // touch it at once.
        std::thread reader([&] {
            copied = run_text(no_proxy + "ffmpeg -hide_banner -nostdin -loglevel error -y -i '" + url +
                              "' -c copy '" + out.string() + "' 2>&1; echo rc=$?");
        });
        // The delay lets ffmpeg begin while the piece is still away. The rename then makes it
        // appear whole, never half written.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::filesystem::rename(dir / "held", last);
        reader.join();
        // The exact text demands both a zero exit status and no error line before it.
        EXPECT_EQ(copied, "rc=0\n");
        // Every frame: the piece that came late is in the copy.
        auto frames =
            run_text("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                     out.string() + "'");
        // 12 s at 10 frames a second are 120 frames; without the late piece there would be 100.
        // The number may be followed by further lines.
        EXPECT_TRUE(frames.starts_with("120\n")) << frames;
        inner->play_close(id);
        ++id;
    }
}

namespace {

// A DASH manifest whose one representation names the given codecs, written as the server wrote them.
std::string manifest_with_codecs(const std::string& codecs) {
    // The codecs go into the attribute without escaping, so a character reference in them is left
    // for the manifest's parser to turn into its character.
    return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
           "mediaPresentationDuration=\"PT12S\" minBufferTime=\"PT2S\"><Period><AdaptationSet "
           "mimeType=\"video/mp4\"><Representation id=\"v\" bandwidth=\"300000\" width=\"160\" "
           "height=\"90\" codecs=\"" +
           codecs +
           "\"><SegmentTemplate timescale=\"1\" duration=\"2\" startNumber=\"0\" "
           "initialization=\"init.mp4\" media=\"p$Number$.m4s\"/></Representation></AdaptationSet></Period>"
           "</MPD>\n";
}

// Each argument gets a space in front and single quotes around it, as in " '-a' 'b'". An argument
// must not contain a single quote itself, which would end the quoting.
std::string shell_words(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += " '" + a + "'";
    return out;
}

}  // namespace

// A manifest's codecs with a line break in them named another address in the master playlist the tools
// read while the stream was still arriving: the player's own probe and remux reach no other server.
TEST_F(PlayMedia, AManifestsCodecsMakeTheToolsReachNoOtherAddress) {
    ts::FaultServer trap, site;
    trap.route("/x.m3u8", {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n",
                           .content_type = "application/vnd.apple.mpegurl"});
    // XML turns a plain line break in an attribute into a space but keeps one written as a
    // character reference, so the breaks are given in that form: line feed, carriage return and
    // both.
    const std::string breaks[] = {"&#10;", "&#13;", "&#13;&#10;"};
    std::uint64_t first = 40;
    for (std::uint64_t id = first; id < first + std::size(breaks); ++id) {
        auto rec = env.download(id, site.url("/s" + std::to_string(id) + ".mpd"), "s.mp4");
        rec.kind = Kind::Dash;
        env.seed(rec);
    }
    open();
    for (std::uint64_t id = first; const auto& line_break : breaks) {
        SCOPED_TRACE(line_break);
        auto path = "/s" + std::to_string(id) + ".mpd";
        // Once parsed, the value is three lines: a codec, the trap's address alone on its line,
        // and a "#". Copied unchanged into a playlist, the address would be an entry, and the "#"
        // would make the rest of the line a comment.
        site.route(path, {.content = manifest_with_codecs("avc1.64000c" + line_break + trap.url("/x.m3u8") +
                                                          line_break + "#"),
                          .content_type = "application/dash+xml"});
        jorv::core::http::ClientBuilder b;
        b.no_proxy();
        // The client is a temporary that lasts until the end of this statement, so the task is
        // also waited for within it.
        auto plan = wait(jorv::media::resolve::plan_streams(*b.build(), site.url(path), {}, std::nullopt,
                                                            std::nullopt, false));
        ASSERT_TRUE(plan) << plan.error().display();
        ASSERT_FALSE(plan->tracks.empty());
        ASSERT_TRUE(plan->tracks[0].codecs);
        // The break must have survived the parsing, or the zero connections below would prove
        // nothing.
        ASSERT_NE(plan->tracks[0].codecs->find_first_of("\r\n"), std::string::npos);

        auto track = make_stream(env.downloads / ("dash" + std::to_string(id)), "fmp4", "mp4");
        // The pieces are a real stream and only the codec text comes from the manifest, so the
        // probe and the remux have to succeed in spite of it.
        track.codec = plan->tracks[0].codecs;
        auto handle = std::make_shared<PlayHandle>();
        handle->set_stream({track}, 12.0);
        play::hub(*inner).open(id);
        play::hub(*inner).update_handle(id, handle);
        auto probe = wait(play::play_probe(inner, id));
        // Checked before the probe's own result, so that a connection is reported even when the
        // probe fails and ends the test.
        EXPECT_EQ(trap.connections(), 0u);
        ASSERT_TRUE(probe) << probe.error();
        ASSERT_TRUE(probe->video && probe->duration);
        EXPECT_NEAR(*probe->duration, 12.0, 0.5);
        RemuxRequest req;
        req.video_stream = probe->video->index;
        req.video_codec = probe->video->codec;
        auto started = wait(play::play_remux(inner, id, req));
        ASSERT_TRUE(started) << started.error();
        std::string mp4;
        drain(id, started->run, mp4);
        EXPECT_GT(mp4.size(), 1000u);
        inner->play_close(id);
        ++id;
    }
    EXPECT_EQ(trap.connections(), 0u);
}

// Whatever address a playlist read through the player's own address names, the tools ask the player's
// own server for it, which answers for its own addresses only.
TEST_F(PlayMedia, TheToolsAskOnlyTheirInputsOwnServer) {
    ts::FaultServer trap, own;
    trap.route("/x.m3u8", {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n",
                           .content_type = "application/vnd.apple.mpegurl"});
    auto input = own.url("/k/7/hls/master.m3u8");
    // Asked as of a proxy, by the whole address.
    own.route(input, {.content = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + trap.url("/x.m3u8") + "\n",
                      .content_type = "application/vnd.apple.mpegurl"});
    // These are the options the player puts before an input for its own server's port. The test
    // hands them to the tools directly, so it sees what the options do by themselves.
    auto given = play::remux::input_limits(input, own.port());
    ASSERT_TRUE(given);
    auto limits = shell_words(*given);
    const std::string clean = "timeout 60 env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY ";
    // The options stand before the input, as ffmpeg applies them to the input that follows. What
    // the tools answer is ignored; the servers' counts decide.
    run_text(clean + "ffprobe -v error" + limits + " '" + input + "' 2>&1");
    run_text(clean + "ffmpeg -hide_banner -nostdin -v error" + limits + " -i '" + input + "' -f null - 2>&1");
    EXPECT_EQ(trap.connections(), 0u);
    // The own server was asked for the other address instead.
    EXPECT_FALSE(own.requests(trap.url("/x.m3u8")).empty());
}

// "http,tcp" lets a playlist name "tcp://" as well, which no proxy stands in front of: the tools are given
// no input but a file or the player's own address, whatever server an address names.
TEST_F(PlayMedia, TheToolsAreGivenNoInputButAFileOrThePlayersOwnAddress) {
    ts::FaultServer trap, other, own;  // `own` stands for the player's server, which answers 404 here
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(trap.port()) + "/x.m3u8";
    const std::string master = other.url("/k/7/hls/master.m3u8");
    // Asked as of a proxy, by the whole address.
    other.route(master, {.content = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1000\n" + tcp + "\n",
                         .content_type = "application/vnd.apple.mpegurl"});
    auto own_port = own.port();
    const std::string player = own.url("");
    // The refused inputs include near misses: the player's address placed in the query of another
    // server's, and the player's address followed by "@", where it becomes user information and
    // the real host is the other server. A "file:" prefix and a relative name are refused as well,
    // while the absolute path is accepted.
    struct Case {
        std::string input;
        bool given;
    } cases[] = {
        {master, false},
        {"http://127.0.0.1:" + std::to_string(other.port()) + "/k/7/hls/master.m3u8?" + player, false},
        {tcp, false},
        {"file:" + (env.downloads / "a.mp4").string(), false},
        {"a.mp4", false},
        {player + "@127.0.0.1:" + std::to_string(other.port()) + "/k/7/hls/master.m3u8", false},
        {(env.downloads / "a.mp4").string(), true},
        {player + "/k/7/hls/master.m3u8", true},
    };
    const std::string clean = "timeout 60 env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto limits = play::remux::input_limits(c.input, own_port);
        EXPECT_EQ(limits.has_value(), c.given);
        if (!limits) continue;
        // The second option is the list of protocols the tool may open: HTTP needs tcp beneath it,
        // while a path on disk gets file alone.
        EXPECT_EQ((*limits)[1], c.input.starts_with("http") ? "http,tcp" : "file");
        // The file a.mp4 is not created in this test, so ffprobe has nothing to read there; the
        // run is made for the connection counts below.
        run_text(clean + "ffprobe -v error" + shell_words(*limits) + " '" + c.input + "' 2>&1");
    }
    EXPECT_EQ(trap.connections(), 0u);
    EXPECT_EQ(other.connections(), 0u);
}

}  // namespace
