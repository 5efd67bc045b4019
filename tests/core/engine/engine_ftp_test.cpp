// The engine over the real FTP source against vsftpd on 127.0.0.1, writing into a real part file: bodies
// that go from the data connection through a pipe into the file, with splits, limits and a resume.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/engine.hpp"
#include "core/engine/part_file.hpp"
#include "core/net/ftp.hpp"
#include "tests/core/engine/engine_fakes.hpp"
#include "tests/servers/ftp_fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
using jorv::tests::eventually;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// The part file on disk, with every range written into it, whichever way the bytes came.
class RecordingPart : public engine::PartWriter {
  public:
    explicit RecordingPart(std::shared_ptr<engine::PartWriter> file) : file_(std::move(file)) {}

    std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
        auto r = file_->write_at(offset, data);
        if (r) note(offset, data.size(), false);
        return r;
    }
    std::expected<Piped, Failure> write_from_pipe(std::uint64_t offset, int pipe_fd, std::size_t n) override {
        auto r = file_->write_from_pipe(offset, pipe_fd, n);
        if (r && r->bytes > 0) note(offset, r->bytes, true);
        return r;
    }
    std::expected<void, Failure> flush() override { return file_->flush(); }
    std::expected<std::uint64_t, Failure> size() const override { return file_->size(); }

    struct Range {
        std::uint64_t from, to;  // to exclusive
        bool piped;
    };
    std::vector<Range> ranges() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    std::uint64_t piped() const {
        std::lock_guard lock(mutex_);
        return piped_;
    }

  private:
    void note(std::uint64_t offset, std::size_t n, bool piped) {
        std::lock_guard lock(mutex_);
        ranges_.push_back({offset, offset + n, piped});
        if (piped) piped_ += n;
    }

    std::shared_ptr<engine::PartWriter> file_;
    mutable std::mutex mutex_;
    std::vector<Range> ranges_;
    std::uint64_t piped_ = 0;
};

// The first byte written twice, if any: a piece cut too late at a segment's end or handed over twice.
std::optional<std::uint64_t> written_twice(std::vector<RecordingPart::Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].from < ranges[i - 1].to) return ranges[i].from;
    return std::nullopt;
}

class EngineFtp : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime = rt::Runtime::create(4, 2);
        ts::make_readable(dir.path());
    }
    void TearDown() override { runtime->shutdown(); }

    std::shared_ptr<Source> source(const std::string& url,
                                   std::optional<std::uint64_t> known = std::nullopt) {
        auto s = ftp::FtpSource::create(url, std::nullopt, std::nullopt, 10s, known);
        if (!s) throw std::runtime_error(s.error());
        return std::shared_ptr<Source>(std::move(*s));
    }
    std::filesystem::path part() const { return dir.path() / "out" / "f.bin.jorvpart"; }

    // Options that write through a RecordingPart kept in `recorded`.
    RunOptions options(std::shared_ptr<RecordingPart>& recorded) {
        RunOptions o{.retry_delay = 1s, .request_timeout = 10s, .max_retries = 3};
        o.time_scale = 0.1;
        o.open_part = [&recorded](
                          const std::filesystem::path& p, std::optional<std::uint64_t> size,
                          bool truncate) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
            auto file = engine::open_part_file(p, size, truncate);
            if (!file) return std::unexpected(file.error());
            recorded = std::make_shared<RecordingPart>(*file);
            return recorded;
        };
        return o;
    }

    std::string serve(const std::string& name, std::size_t size, unsigned seed) {
        auto data = jorv::tests::random_bytes(size, seed);
        ts::write_file(dir.path() / "pub" / name, data);
        return data;
    }

    std::shared_ptr<rt::Runtime> runtime;
    Sandbox dir;
};

}  // namespace

// Unpaced, every byte goes through the pipe into the file, once, at its place, while segments split and
// their ends move under the bytes that wait in the pipes. A part that cannot take a pipe's bytes gets them
// all the ordinary way.
TEST_F(EngineFtp, SegmentedBodiesGoThroughThePipeAndEveryByteIsWrittenOnce) {
    auto data = serve("f.bin", 24 * kMiB, 61);
    ts::Vsftpd server({.anon_root = dir.path() / "pub"});
    struct Case {
        std::uint32_t connections;
        bool on_disk;
    };
    for (const Case& c : std::vector<Case>{{1, true}, {8, true}, {8, false}}) {
        SCOPED_TRACE(::testing::Message() << c.connections << (c.on_disk ? " on disk" : " in memory"));
        std::shared_ptr<RecordingPart> recorded;
        auto memory = std::make_shared<engine::MemoryPart>();
        auto opt = options(recorded);
        if (!c.on_disk) {
            opt.open_part =
                [&recorded, open = memory->opener()](
                    const std::filesystem::path& p, std::optional<std::uint64_t> size,
                    bool truncate) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> {
                auto part = open(p, size, truncate);
                if (!part) return std::unexpected(part.error());
                recorded = std::make_shared<RecordingPart>(*part);
                return recorded;
            };
        }
        auto before = ftp::spliced_bytes();
        auto out = start_run(runtime, source(server.url("/f.bin")), std::make_shared<TestHost>(part()),
                             Live::create(c.connections, 0), opt)
                       .get();
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        auto written = jorv::tests::read_file(part());
        if (!c.on_disk) {
            auto held = memory->bytes();
            written.assign(reinterpret_cast<const char*>(held.data()), held.size());
        }
        EXPECT_EQ(jorv::tests::sha256_hex(written), jorv::tests::sha256_hex(data));
        ASSERT_TRUE(recorded);
        EXPECT_FALSE(written_twice(recorded->ranges())) << "byte " << *written_twice(recorded->ranges());
        auto piped = c.on_disk ? data.size() : 0;
        EXPECT_EQ(recorded->piped(), piped);
        EXPECT_EQ(ftp::spliced_bytes() - before, piped);
        if (c.connections > 1) {
            auto log = server.log();
            EXPECT_NE(log.find("REST "), std::string::npos);
        }
    }
}

// A limit switched on while bodies go through pipes takes over from them in order, and the pipes take
// over again once it is lifted.
TEST_F(EngineFtp, ALimitSwitchedOnAndOffMidTransferKeepsEveryByteInPlace) {
    auto data = serve("f.bin", 24 * kMiB, 62);
    ts::Vsftpd server({.anon_root = dir.path() / "pub", .extra = "anon_max_rate=3000000"});
    std::shared_ptr<RecordingPart> recorded;
    auto live = Live::create(4, 0);
    auto host = std::make_shared<TestHost>(part());
    auto running = start_run(runtime, source(server.url("/f.bin")), host, live, options(recorded));
    ASSERT_TRUE(eventually([&] { return recorded && recorded->piped() > 3 * kMiB; }));
    auto ordinary = [&] {
        std::uint64_t n = 0;
        for (const auto& r : recorded->ranges()) n += r.piped ? 0 : r.to - r.from;
        return n;
    };
    live->limiter.set_rate(4 * kMiB);
    host->limiter().set_rate(6 * kMiB);
    // Once the limits have paced a MiB the ordinary way, the pipes have handed on what they held.
    EXPECT_TRUE(eventually([&] { return ordinary() >= kMiB; }));
    auto paced_at = recorded->piped();
    live->limiter.set_rate(0);
    // The host's limit alone paces the next bytes.
    EXPECT_TRUE(eventually([&] { return ordinary() >= kMiB + kMiB / 2; }));
    host->limiter().set_rate(0);
    auto out = running.get();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(jorv::tests::sha256_hex(jorv::tests::read_file(part())), jorv::tests::sha256_hex(data));
    auto ranges = recorded->ranges();
    EXPECT_FALSE(written_twice(ranges)) << "byte " << *written_twice(ranges);
    EXPECT_GT(ordinary(), 0u);  // paced bytes went the ordinary way
    EXPECT_EQ(ordinary() + recorded->piped(), data.size());
    EXPECT_GT(recorded->piped(), paced_at);  // and the pipes took over again
}

// Stopped in the middle of spliced transfers and resumed from the last checkpoint over a part file that
// holds nothing past what the checkpoint claims (as if the rest had been lost): the file ends with exactly
// the source's bytes.
TEST_F(EngineFtp, StoppedMidSpliceAndResumedFromTheCheckpointEndsByteExact) {
    constexpr std::size_t size = 16 * kMiB;
    auto data = serve("f.bin", size, 63);
    ts::Vsftpd server({.anon_root = dir.path() / "pub", .extra = "anon_max_rate=2000000"});
    std::shared_ptr<RecordingPart> recorded;
    auto live = Live::create(4, 0);
    auto host = std::make_shared<TestHost>(part());
    auto running = start_run(runtime, source(server.url("/f.bin")), host, live, options(recorded));
    ASSERT_TRUE(eventually([&] {
        auto t = host->last_table();
        return t && t->segments().size() >= 2 && t->done_total() > 2 * kMiB;
    }));
    live->cancel.cancel();
    auto out = running.get();
    ASSERT_TRUE(out.is<RunOutcome::Paused>()) << outcome_text(out);
    auto saved = host->last_table();
    ASSERT_TRUE(saved);
    ASSERT_LT(saved->done_total(), size);
    ASSERT_GT(recorded->piped(), 0u);

    // Zeroes every byte the checkpoint does not claim.
    {
        auto kept = jorv::tests::read_file(part());
        ASSERT_EQ(kept.size(), size);
        std::string left(size, '\0');
        for (const auto& s : saved->segments())
            std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(s.start), s.done,
                        left.begin() + static_cast<std::ptrdiff_t>(s.start));
        ts::write_file(part(), left);
    }
    auto again = start_run(runtime, source(server.url("/f.bin"), size), std::make_shared<TestHost>(part()),
                           Live::create(4, 0), options(recorded), false,
                           ResumeState{part(), SegTable::from_stored(saved->to_stored()), size})
                     .get();
    ASSERT_TRUE(again.is<RunOutcome::Completed>()) << outcome_text(again);
    EXPECT_EQ(jorv::tests::sha256_hex(jorv::tests::read_file(part())), jorv::tests::sha256_hex(data));
    EXPECT_FALSE(written_twice(recorded->ranges()));
    EXPECT_GT(recorded->piped(), 0u);
}

// A data connection that ends early, is reset or stalls in the middle of a spliced body ends that body as
// the ordinary reads do: reconnected where the written bytes end, retried after the error or the timeout.
TEST_F(EngineFtp, ASplicedBodyThatBreaksOffIsTakenUpWhereItsBytesEnd) {
    using Cut = ts::FtpFaultOptions::Cut;
    constexpr std::size_t size = 3 * kMiB;
    constexpr std::uint64_t cut_after = kMiB + 123;
    auto data = jorv::tests::random_bytes(size, 64);
    struct Case {
        const char* what;
        Cut cut;
        std::optional<std::string> logged;
    };
    for (const Case& c : std::vector<Case>{
             {"closed early", Cut::Close, {}},
             {"reset", Cut::Reset, "FTP read: Connection reset by peer"},
             {"stalled", Cut::Stall, "connection timed out (no data received)"},
         }) {
        SCOPED_TRACE(c.what);
        ts::FtpFaultServer server({.faulty_retrs = 2, .cut_after = cut_after, .cut = c.cut});
        server.set_file("/f.bin", data);
        std::shared_ptr<RecordingPart> recorded;
        auto opt = options(recorded);
        opt.request_timeout = 1s;
        auto live = Live::create(2, 0);
        auto out =
            start_run(runtime, source(server.url("/f.bin")), std::make_shared<TestHost>(part()), live, opt)
                .get();
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        EXPECT_EQ(jorv::tests::sha256_hex(jorv::tests::read_file(part())), jorv::tests::sha256_hex(data));
        ASSERT_TRUE(recorded);
        EXPECT_FALSE(written_twice(recorded->ranges())) << "byte " << *written_twice(recorded->ranges());
        EXPECT_EQ(recorded->piped(), size);
        if (c.logged) {
            EXPECT_TRUE(has_line(*live, *c.logged)) << ::testing::PrintToString(live->log_lines());
        }
        std::size_t retrs = 0;
        bool rest_at_cut = false;
        for (const auto& session : server.sessions()) {
            for (const auto& command : session) {
                retrs += command.starts_with("RETR ");
                rest_at_cut = rest_at_cut || command == "REST " + std::to_string(cut_after);
            }
        }
        EXPECT_GE(retrs, 3u);
        // A reset may drop bytes that were on their way.
        if (c.cut != Cut::Reset) {
            EXPECT_TRUE(rest_at_cut);
        }
    }
}
