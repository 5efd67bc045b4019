// The engine over the real HTTP source, against the fault server and nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <cerrno>

#include <cstring>
#include <set>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/engine/policy.hpp"
#include "core/filename.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/store/store.hpp"
#include "tests/core/engine/engine_fakes.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/servers/test_hooks.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/wait.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;
using jorv::tests::eventually;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

std::string as_text(const std::vector<std::byte>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Notes when each ranged request was made and where it starts; everything else goes to the real source.
class Recording : public Source {
  public:
    explicit Recording(std::shared_ptr<Source> inner) : inner_(std::move(inner)) {}
    Task<std::expected<FirstResult, FetchError>> first() override { co_return co_await inner_->first(); }
    Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                std::optional<std::uint64_t> to) override {
        {
            std::lock_guard lock(mutex_);
            opens_.push_back({Clock::now(), from});
        }
        co_return co_await inner_->open(from, to);
    }
    void set_known(std::optional<std::uint64_t> size, FirstResponse first) override {
        inner_->set_known(size, std::move(first));
    }
    struct Open {
        Instant at;
        std::uint64_t from;
    };
    std::vector<Open> opens() {
        std::lock_guard lock(mutex_);
        return opens_;
    }

  private:
    std::shared_ptr<Source> inner_;
    std::mutex mutex_;
    std::vector<Open> opens_;
};

class EngineHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { http::init_tls(); }
    void SetUp() override {
        runtime = rt::Runtime::create(4, 2);
        settings.normalize();
        settings.proxy.mode = "none";
    }
    void TearDown() override { runtime->shutdown(); }

    std::shared_ptr<Source> source(const std::string& url, std::optional<std::uint64_t> size = std::nullopt) {
        auto client = clients.get(settings, secrets);
        if (!client) throw std::runtime_error(client.error());
        HttpSourceArgs a;
        a.size = size;
        a.url = url;
        a.headers = http::base_headers(settings.effective_user_agent(), std::nullopt, {});
        a.client = *client;
        return std::make_shared<HttpSource>(std::move(a));
    }

    std::filesystem::path part() const { return dir.path() / "file.bin.jorvpart"; }

    RunOutcome run(std::shared_ptr<Source> src, std::shared_ptr<Live> live, RunOptions opt = options()) {
        return start_run(runtime, src, std::make_shared<TestHost>(part()), live, opt).get();
    }

    static RunOptions options() {
        return RunOptions{.retry_delay = 1s, .request_timeout = 10s, .max_retries = 3};
    }

    std::shared_ptr<rt::Runtime> runtime;
    Settings settings;
    MemorySecrets secrets;
    http::Clients clients;
    Sandbox dir;
};

}  // namespace

TEST_F(EngineHttp, FirstRequestBacksOffAndHonoursRetryAfter) {
    ts::FaultServer server;
    auto data = random_bytes(300'000);
    ts::Route r;
    r.content = as_text(data);
    r.script = {ts::Reply{.status = 500, .headers = {}, .body = {}},
                ts::Reply{.status = 503, .headers = {{"Retry-After", "1"}}, .body = {}}};
    server.route("/f", r);
    auto live = Live::create(1, 0);
    auto out = run(source(server.url("/f")), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(*live, "HTTP 500 Internal Server Error \u2014 retry 1 in 1 s"));
    EXPECT_TRUE(has_line(*live, "HTTP 503 Service Unavailable (retry after 1 s) \u2014 retry 2 in 1 s"));
    EXPECT_EQ(server.requests("/f").size(), 3u);
}

TEST_F(EngineHttp, EarlyCloseThenRetryAfterOnARangedRequest) {
    ts::FaultServer server;
    auto data = random_bytes(kMiB);
    auto n = std::to_string(data.size());
    ts::Route r;
    r.content = as_text(data);
    // The first answer announces the whole file but ends after 300,000 bytes; the reconnection is told to
    // wait.
    r.script = {
        ts::Reply{.status = 206,
                  .headers = {{"Content-Range", "bytes 0-" + std::to_string(data.size() - 1) + "/" + n},
                              {"Accept-Ranges", "bytes"}},
                  .body = as_text(data).substr(0, 300'000)},
        ts::Reply{.status = 503, .headers = {{"Retry-After", "1"}}, .body = {}},
    };
    server.route("/f", r);
    auto live = Live::create(1, 0);
    auto out = run(source(server.url("/f")), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(
        *live, "Connection 1: HTTP 503 Service Unavailable (retry after 1 s) \u2014 retry 1 in 1 s"));
    auto reqs = server.requests("/f");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");
    EXPECT_EQ(reqs[1].header("Range"), "bytes=300000-1048575");
    EXPECT_EQ(reqs[2].header("Range"), "bytes=300000-1048575");
}

TEST_F(EngineHttp, RetryAfterHoldsBackEveryConnection) {
    // Every answer breaks off after 256 KiB, so the connections keep asking; the fourth request is told
    // to wait. Neither the connection it was sent to nor any other may ask again before that wait is
    // over. The download's own limit keeps the bodies long, so that no other request is already on its
    // way when the pause is announced.
    constexpr auto kWait = 1s;
    for (std::uint32_t connections : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        ts::FaultServer server;
        auto data = random_bytes(2 * kMiB);
        ts::Route r;
        r.content = as_text(data);
        r.close_after = 256 * 1024;
        r.script = {ts::Reply{.status = 0}, ts::Reply{.status = 0}, ts::Reply{.status = 0},
                    ts::Reply{.status = 503, .headers = {{"Retry-After", "1"}}, .body = {}}};
        server.route("/f", r);
        // Stored progress of as many empty segments as connections, so they all start at once.
        std::vector<StoredSegment> rows;
        for (std::uint32_t k = 0; k < connections; ++k)
            rows.push_back({data.size() * k / connections, data.size() * (k + 1) / connections - 1, 0});
        ResumeState resume{part(), SegTable::from_stored(rows), data.size()};
        auto live = Live::create(connections, 2 * kMiB);
        auto opt = options();
        opt.retry_delay = 0s;  // only the server's word can make a connection wait
        auto out = start_run(runtime, source(server.url("/f"), data.size()),
                             std::make_shared<TestHost>(part()), live, opt, false, std::move(resume))
                       .get();
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        EXPECT_EQ(read_file(part()), data);
        auto reqs = server.requests("/f");
        ASSERT_GT(reqs.size(), 4u);
        for (std::size_t i = 4; i < reqs.size(); ++i)
            EXPECT_GE(reqs[i].at - reqs[3].at, kWait) << "request " << i << " " << *reqs[i].header("Range");
    }
}

TEST_F(EngineHttp, PauseDuringAServerRequestedWait) {
    ts::FaultServer server;
    ts::Route r;
    r.content = "never sent";
    r.script = {ts::Reply{.status = 503, .headers = {{"Retry-After", "3600"}}, .body = {}}};
    server.route("/f", r);
    auto live = Live::create(1, 0);
    auto fut =
        start_run(runtime, source(server.url("/f")), std::make_shared<TestHost>(part()), live, options());
    while (!live->progress().status) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live->progress().status, "Retrying (1 of 3) in 3600 s: The server had an error (HTTP 503)");
    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(EngineHttp, NoSizeAndEmptyFiles) {
    ts::FaultServer server;
    auto data = random_bytes(kMiB + 333);
    ts::Route chunked;
    chunked.content = as_text(data);
    chunked.chunked = true;
    chunked.ranges = false;
    server.route("/chunked", chunked);
    auto live = Live::create(8, 0);
    auto out = run(source(server.url("/chunked")), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(out.get<RunOutcome::Completed>()->total, data.size());
    EXPECT_EQ(read_file(part()), data);
    EXPECT_EQ(server.requests("/chunked").size(), 1u);
    EXPECT_TRUE(has_line(*live, "Connected. Size: unknown, resume not supported"));

    // nginx answers "bytes=0-" on an empty file with 416; the source asks again without a range.
    ts::ServedFiles web(ts::ServedFiles::Files{{"empty.bin", ""}});
    auto empty = run(source(web.url("/empty.bin")), Live::create(8, 0));
    ASSERT_TRUE(empty.is<RunOutcome::Completed>()) << outcome_text(empty);
    EXPECT_EQ(empty.get<RunOutcome::Completed>()->total, 0u);
    EXPECT_EQ(std::filesystem::file_size(part()), 0u);
}

TEST_F(EngineHttp, ServerWithoutRangesGetsOneConnectionFromZero) {
    auto data = random_bytes(8 * kMiB);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "max_ranges 0;"});
    auto live = Live::create(8, 0);
    auto out = run(source(web.url("/f.bin")), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_TRUE(has_line(*live, "resume not supported"));
    auto log = web.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].range, "bytes=0-");
    EXPECT_EQ(log[0].status, 200);
}

TEST_F(EngineHttp, ServerThatCapsConnections) {
    auto data = random_bytes(48 * kMiB);
    ts::ServedFiles web({{"f.bin", as_text(data)}},
                        {.server_extra = "limit_conn perip 3; limit_conn_status 503; limit_rate 4m;",
                         .http_extra = "limit_conn_zone $binary_remote_addr zone=perip:1m;"});
    auto live = Live::create(8, 0);
    auto out = run(source(web.url("/f.bin")), live);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);
    EXPECT_EQ(live->connections.load(), 3u);
    EXPECT_TRUE(has_line(
        *live, "The server refused another connection (HTTP 503 Service Unavailable); continuing with 3"));
    // One refusal only: with the target at 3 and growth blocked, no further connection was tried.
    int refused = 0;
    for (const auto& l : web.requests()) refused += l.status == 503;
    EXPECT_EQ(refused, 1);
}

TEST_F(EngineHttp, GrowsOneTwoFourEightAgainstNginx) {
    auto data = random_bytes(64 * kMiB);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 2m;"});
    auto rec = std::make_shared<Recording>(source(web.url("/f.bin")));
    auto live = Live::create(8, 0);
    RunningWatch watch(live);
    auto out = run(rec, live);
    watch.stop();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_EQ(read_file(part()), data);

    // The first response feeds connection 1; then 1, 2 and 4 more connections, each step at least 0.5 s
    // after the one before (a generous bound below it, for a loaded machine).
    EXPECT_EQ(watch.until(8), (std::vector<std::uint32_t>{1, 2, 4, 8}));
    auto opens = rec->opens();
    ASSERT_GE(opens.size(), 7u);
    EXPECT_GE(opens[1].at - opens[0].at, 300ms);
    EXPECT_GE(opens[3].at - opens[1].at, 300ms);
    auto first_ranged = web.requests();
    int whole = 0;
    for (const auto& l : first_ranged) whole += l.range == "bytes=0-";
    EXPECT_EQ(whole, 1);
}

TEST_F(EngineHttp, AStealWaitsAfterTheOneBefore) {
    // Two connections fetch slowly from the start; two players then read far ahead at once. A connection
    // is taken over for the first at once, and for the second only 0.3 s after that.
    auto data = random_bytes(64 * kMiB);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 1m;"});
    auto rec = std::make_shared<Recording>(source(web.url("/f.bin")));
    auto live = Live::create(2, 0);
    // Both reads at one instant, so that the readers keep the order they came in.
    auto now = std::chrono::steady_clock::now();
    live->playback = std::make_shared<Playback>([now] { return now; });
    auto fut = start_run(runtime, rec, std::make_shared<TestHost>(part()), live, options());
    while (live->progress().running < 2) std::this_thread::sleep_for(5ms);
    live->playback->touch(24 * kMiB);
    live->playback->touch(48 * kMiB);

    auto opened_at = [&](std::uint64_t from) -> std::optional<Instant> {
        for (const auto& o : rec->opens()) {
            if (o.from == from) return o.at;
        }
        return std::nullopt;
    };
    auto deadline = Clock::now() + 20s;
    while ((!opened_at(24 * kMiB) || !opened_at(48 * kMiB)) && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
    auto first = opened_at(24 * kMiB), second = opened_at(48 * kMiB);
    ASSERT_TRUE(first && second);
    EXPECT_GE(*second - *first, 300ms);
}

TEST_F(EngineHttp, TheFirstAnswerReadsOnWhileItsFileIsSetUp) {
    // Played while downloading: the first connection keeps its look-ahead past the bytes that came while
    // the part file was set up, so the second starts behind both rather than behind a first read only.
    auto data = random_bytes(8 * kMiB, 54);
    // nginx sends its first second's worth at once, then paces.
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 300k;"});
    auto rec = std::make_shared<Recording>(source(web.url("/f.bin")));
    auto live = Live::create(2, 0);
    live->playback->set_active();
    auto opt = options();
    opt.open_part = [](const std::filesystem::path& path, std::optional<std::uint64_t> size, bool truncate) {
        std::this_thread::sleep_for(300ms);
        return engine::open_part_file(path, size, truncate);
    };
    auto fut = start_run(runtime, rec, std::make_shared<TestHost>(part()), live, opt);
    auto deadline = Clock::now() + 20s;
    while (rec->opens().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
    auto opens = rec->opens();
    ASSERT_FALSE(opens.empty());
    EXPECT_GE(opens[0].from, kMiB + 256 * 1024);
}

namespace {

struct GetResult {
    int status = -1;
    std::string output;
};

// Runs jorv-get to its end; stdout and stderr together.
GetResult jorv_get(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<std::string> argv{std::string(JORV_BINARY_DIR) + "/bin/jorv-get"};
    argv.insert(argv.end(), args.begin(), args.end());
    GetResult r;
    r.status = ts::run_command(argv, log);
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

ts::FileVersion version(std::size_t size, unsigned seed) {
    auto bytes = random_bytes(size, seed);
    return {.content = as_text(bytes),
            .etag = "\"v" + std::to_string(seed) + "\"",
            .last_modified = std::nullopt};
}

}  // namespace

TEST_F(EngineHttp, FileThatChangesStartsOverFromZero) {
    ts::FaultServer server;
    ts::Route r;
    // Every answer stops after 300,000 bytes (without a length, so the end looks clean), and the
    // connection comes back with a ranged request that carries the validator of its version.
    r.versions = {version(kMiB, 1), version(kMiB + 5000, 2)};
    r.close_after = 300'000;
    r.send_length = false;
    server.route("/f", r);
    auto out = dir.path() / "out.bin";
    auto res = jorv_get(
        {"-c", "1", "--state", (dir.path() / "state").string(), "-o", out.string(), server.url("/f")},
        dir.path() / "get.log");
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("\"outcome\":\"completed\""), std::string::npos) << res.output;
    EXPECT_EQ(as_text(read_file(out)), r.versions[1].content);
    int from_zero = 0;
    for (const auto& q : server.requests("/f")) from_zero += q.header("Range") == "bytes=0-";
    EXPECT_EQ(from_zero, 2);
}

TEST_F(EngineHttp, RangeFromAnotherVersionOfTheSameSizeStartsOver) {
    // The server ignores If-Range and answers the resumed range from a newer file of the same size.
    struct Case {
        const char* what;
        bool by_date;
    } cases[] = {{"entity tag", false}, {"date", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        ts::Route r;
        r.versions = {version(kMiB, 1), version(kMiB, 2)};
        if (c.by_date) {
            r.versions[0].etag = r.versions[1].etag = std::nullopt;
            r.versions[0].last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
            r.versions[1].last_modified = "Thu, 22 Oct 2015 07:28:00 GMT";
        }
        r.if_range = false;
        r.close_after = 300'000;
        r.send_length = false;
        server.route("/f", r);
        auto out = dir.path() / (std::string(c.what) + ".bin");
        auto res = jorv_get({"-c", "1", "--state", (dir.path() / (std::string(c.what) + ".state")).string(),
                             "-o", out.string(), server.url("/f")},
                            dir.path() / "get.log");
        EXPECT_EQ(res.status, 0) << res.output;
        EXPECT_TRUE(as_text(read_file(out)) == r.versions[1].content) << "the file mixes two versions";
    }
}

TEST_F(EngineHttp, FileThatKeepsChangingFailsAfterThreeRestarts) {
    ts::FaultServer server;
    ts::Route r;
    for (unsigned k = 1; k <= 12; ++k) r.versions.push_back(version(kMiB + k * 1000, k));
    r.close_after = 300'000;
    r.send_length = false;
    server.route("/f", r);
    auto out = dir.path() / "out.bin";
    auto res = jorv_get(
        {"-c", "4", "--state", (dir.path() / "state").string(), "-o", out.string(), server.url("/f")},
        dir.path() / "get.log");
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_NE(res.output.find("\"outcome\":\"failed\""), std::string::npos) << res.output;
    EXPECT_FALSE(std::filesystem::exists(out));
    int from_zero = 0;
    for (const auto& q : server.requests("/f")) from_zero += q.header("Range") == "bytes=0-";
    EXPECT_EQ(from_zero, 4);  // the first run and three restarts
}

TEST_F(EngineHttp, SummaryCountsTheConnectionsOfASmallDownload) {
    // Done before the tool ever looks at the progress: the summary still tells the one connection used.
    ts::FaultServer server;
    ts::Route r;
    r.content = "tiny";
    server.route("/t", r);
    auto out = dir.path() / "t.bin";
    auto res = jorv_get({"--state", (dir.path() / "state").string(), "-o", out.string(), server.url("/t")},
                        dir.path() / "get.log");
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("\"outcome\":\"completed\",\"bytes\":4,"), std::string::npos) << res.output;
    EXPECT_NE(res.output.find("\"connections\":1}"), std::string::npos) << res.output;
}

// Killed right after it moved the finished file into place, before it dropped the record: the same
// command again finishes with that file, without a request.
TEST_F(EngineHttp, AKillAfterTheMoveFinishesOnTheNextRunWithoutARequest) {
    ts::FaultServer server;
    ts::Route r;
    r.content = as_text(random_bytes(300'000, 8));
    server.route("/f", r);
    auto out = dir.path() / "out.bin";
    std::vector<std::string> args{"--state", (dir.path() / "state").string(), "-o", out.string(),
                                  server.url("/f")};
    auto killed = args;
    killed.insert(killed.begin(), "--test-kill-after-move");
    EXPECT_EQ(jorv_get(killed, dir.path() / "killed.log").status, -1);
    ASSERT_TRUE(std::filesystem::exists(out));
    auto asked = server.requests("/f").size();

    auto res = jorv_get(args, dir.path() / "again.log");
    EXPECT_EQ(res.status, 0) << res.output;
    EXPECT_NE(res.output.find("\"outcome\":\"completed\",\"bytes\":300000,"), std::string::npos)
        << res.output;
    EXPECT_EQ(server.requests("/f").size(), asked);
    EXPECT_TRUE(as_text(read_file(out)) == r.content);
    EXPECT_FALSE(std::filesystem::exists(util::part_path(out)));
}

namespace {

// The part in memory, with which of its bytes the last flush made durable: what a crash would have left
// on disk. From `fail_from` bytes written on, every write fails as a full disk does.
class DurablePart : public engine::PartWriter {
  public:
    explicit DurablePart(std::size_t size) : bytes_(size), written_(size), durable_(size) {}

    std::optional<std::uint64_t> fail_from;

    std::expected<void, Failure> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
        std::lock_guard lock(mutex_);
        if (fail_from && total_ + data.size() > *fail_from)
            return std::unexpected(engine::file_failure(ENOSPC));
        if (offset + data.size() > bytes_.size())
            return std::unexpected(Failure::words("written past the end"));
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
        for (std::size_t i = 0; i < data.size(); ++i) written_[offset + i] = true;
        total_ += data.size();
        return {};
    }
    std::expected<void, Failure> flush() override {
        std::lock_guard lock(mutex_);
        durable_ = written_;
        return {};
    }
    std::expected<std::uint64_t, Failure> size() const override { return bytes_.size(); }

    // The first byte a table claims that no flush had made durable before, if any.
    std::optional<std::uint64_t> first_unflushed(const SegTable& table) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : table.segments())
            for (auto i = s.start; i < s.start + s.done; ++i)
                if (i >= durable_.size() || !durable_[i]) return i;
        return std::nullopt;
    }
    // The durable bytes, zero where a write had not reached the disk.
    std::vector<std::byte> after_crash() const {
        std::lock_guard lock(mutex_);
        std::vector<std::byte> out(bytes_.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (durable_[i]) out[i] = bytes_[i];
        return out;
    }
    std::vector<std::byte> bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::uint64_t written() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    engine::PartOpener opener(std::shared_ptr<DurablePart> self) {
        return [self](const std::filesystem::path&, std::optional<std::uint64_t>,
                      bool) -> std::expected<std::shared_ptr<engine::PartWriter>, Failure> { return self; };
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::byte> bytes_;
    std::vector<bool> written_, durable_;
    std::uint64_t total_ = 0;
};

// Checks each checkpoint against the part as it is saved.
class CheckingHost : public TestHost {
  public:
    CheckingHost(std::filesystem::path part, std::shared_ptr<DurablePart> p)
        : TestHost(std::move(part)), part_(std::move(p)) {}
    void checkpoint(std::uint64_t id, std::optional<std::uint64_t> total, const SegTable& table) override {
        if (auto at = part_->first_unflushed(table)) {
            std::lock_guard lock(m_);
            if (!claimed_) claimed_ = *at;
        }
        TestHost::checkpoint(id, total, table);
    }
    std::optional<std::uint64_t> claimed_unflushed() {
        std::lock_guard lock(m_);
        return claimed_;
    }

  private:
    std::shared_ptr<DurablePart> part_;
    std::mutex m_;
    std::optional<std::uint64_t> claimed_;
};

}  // namespace

// Killed in the middle of a transfer over several connections, plain and over TLS: no checkpoint claims
// a byte that had not been flushed, and a resume from the last one over what a crash would have left ends
// with exactly the source's bytes.
TEST_F(EngineHttp, ResumeAfterAKillKeepsOnlyFlushedProgressAndEndsByteExact) {
    constexpr std::size_t size = 24 * kMiB;
    auto data = random_bytes(size, 51);
    jorv::tests::Sandbox root;
    ts::TestCa ca(root.path() / "ca");
    ts::write_file(root.path() / "www" / "f.bin",
                   std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    http::TestHooks::trust_ca(clients, ca.ca_cert());
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        ts::Nginx web(
            {.root = root.path() / "www", .https = https, .ca = &ca, .server_extra = "limit_rate 4m;"});
        auto part = std::make_shared<DurablePart>(size);
        auto host = std::make_shared<CheckingHost>(this->part(), part);
        auto opt = options();
        opt.open_part = part->opener(part);
        opt.time_scale = 0.1;
        auto live = Live::create(4, 0);
        auto running = start_run(runtime, source(web.url("/f.bin")), host, live, opt);
        // Killed once a checkpoint holds data and more is on its way.
        for (int i = 0; i < 3000; ++i) {
            auto t = host->last_table();
            if (t && t->done_total() > 2 * kMiB && part->written() > t->done_total()) break;
            std::this_thread::sleep_for(5ms);
        }
        live->cancel.cancel();
        auto out = running.get();
        ASSERT_TRUE(out.is<RunOutcome::Paused>()) << outcome_text(out);
        EXPECT_FALSE(host->claimed_unflushed()) << "byte " << *host->claimed_unflushed();
        auto saved = host->last_table();
        ASSERT_TRUE(saved);
        ASSERT_LT(saved->done_total(), size);

        auto left = std::make_shared<DurablePart>(size);
        {
            auto crashed = part->after_crash();
            ASSERT_TRUE(left->write_at(0, crashed));
            ASSERT_TRUE(left->flush());  // on disk before the crash
        }
        auto host2 = std::make_shared<CheckingHost>(this->part(), left);
        opt.open_part = left->opener(left);
        auto again =
            start_run(runtime, source(web.url("/f.bin"), size), host2, Live::create(4, 0), opt, false,
                      ResumeState{this->part(), SegTable::from_stored(saved->to_stored()), size})
                .get();
        ASSERT_TRUE(again.is<RunOutcome::Completed>()) << outcome_text(again);
        EXPECT_TRUE(left->bytes() == data);
        EXPECT_FALSE(host2->claimed_unflushed());
    }
}

// A write that fails in the middle of a body taken straight from the network fails the download as a
// write error, and its progress holds only bytes that were written.
TEST_F(EngineHttp, AWriteFailureMidBodyFailsTheDownloadAsADiskError) {
    constexpr std::size_t size = 8 * kMiB;
    auto data = random_bytes(size, 52);
    ts::ServedFiles web({{"f.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size())}});
    for (std::uint32_t connections : {1u, 4u}) {
        SCOPED_TRACE(connections);
        auto part = std::make_shared<DurablePart>(size);
        part->fail_from = 3 * kMiB + 12'345;
        auto host = std::make_shared<TestHost>(this->part());
        auto opt = options();
        opt.open_part = part->opener(part);
        auto out =
            start_run(runtime, source(web.url("/f.bin")), host, Live::create(connections, 0), opt).get();
        ASSERT_TRUE(out.is<RunOutcome::Failed>()) << outcome_text(out);
        EXPECT_EQ(out.get<RunOutcome::Failed>()->text.text, "cannot write to disk: No space left on device");
        auto written = part->bytes();
        if (auto t = host->last_table()) {
            EXPECT_LE(t->done_total(), part->written());
            for (const auto& s : t->segments())
                EXPECT_TRUE(std::equal(written.begin() + s.start, written.begin() + s.start + s.done,
                                       data.begin() + s.start))
                    << "segment at " << s.start;
        }
    }
}

// Plain-HTTP bodies go from the socket through a pipe into the part file, over eight connections whose
// segments split and end under bytes that wait in the pipes: the file ends with exactly the source's bytes.
TEST_F(EngineHttp, PlainBodiesOverEightConnectionsGoThroughPipesIntoThePartByteExact) {
    constexpr std::size_t size = 48 * kMiB;
    auto data = random_bytes(size, 53);
    // Paced a little so that all eight connections open before the end.
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 8m;"});
    auto opt = options();
    opt.time_scale = 0.1;
    auto before = http::spliced_bytes();
    auto out = run(source(web.url("/f.bin")), Live::create(8, 0), opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_TRUE(read_file(part()) == data);
    auto spliced = http::spliced_bytes() - before;
    EXPECT_GT(spliced, size / 2);
    EXPECT_LE(spliced, size);
    std::set<std::string> ranges;
    for (const auto& r : web.requests()) ranges.insert(r.range);
    EXPECT_GE(ranges.size(), 8u);
}

// Bodies that do not lie raw on the socket to a known end, that come over TLS or through a proxy, that are
// too short to be worth it, or that a limit paces, reach the part file the ordinary way, whole.
TEST_F(EngineHttp, BodiesThatCannotGoThroughAPipeArriveTheOrdinaryWay) {
    auto data = random_bytes(6 * kMiB, 54);
    auto small = random_bytes(200'000, 55);
    ts::FaultServer server;
    server.route("/chunked", {.content = as_text(data), .chunked = true});
    server.route("/gzip", {.content = as_text(data), .extra_headers = {{"Content-Encoding", "gzip"}}});
    server.route("/no-length", {.content = as_text(data), .ranges = false, .send_length = false});
    server.route("/short", {.content = as_text(small)});
    server.route("/plain", {.content = as_text(data)});
    jorv::tests::Sandbox root;
    ts::TestCa ca(root.path() / "ca");
    ts::write_file(root.path() / "www" / "f.bin", as_text(data));
    http::TestHooks::trust_ca(clients, ca.ca_cert());
    ts::Nginx tls({.root = root.path() / "www", .https = true, .ca = &ca});
    ts::Tinyproxy proxy;
    struct Case {
        const char* what;
        std::string url;
        const std::vector<std::byte>& expected;
        std::uint64_t limit = 0;
        bool proxied = false;
    };
    for (const Case& c : std::vector<Case>{
             {"chunked", server.url("/chunked"), data},
             {"content coding", server.url("/gzip"), data},
             {"no length", server.url("/no-length"), data},
             {"short", server.url("/short"), small},
             {"https", tls.url("/f.bin"), data},
             {"limited", server.url("/plain"), data, 40 * kMiB},
             {"through a proxy", server.url("/plain"), data, 0, true},
         }) {
        SCOPED_TRACE(c.what);
        settings.proxy.mode = c.proxied ? "manual" : "none";
        settings.proxy.http = ProxyServer{"127.0.0.1", proxy.port(), "", ""};
        settings.proxy.bypass = "";
        std::filesystem::remove(part());
        auto live = Live::create(4, 0);
        live->limiter.set_rate(c.limit);
        auto before = http::spliced_bytes();
        auto out = run(source(c.url), live);
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        EXPECT_TRUE(read_file(part()) == c.expected);
        EXPECT_EQ(http::spliced_bytes() - before, 0u);
        if (c.proxied) {
            EXPECT_TRUE(server.requests("/plain").back().header("Via"));
        }
    }
}

// A limit switched on while bodies go through pipes takes over from them at once, in order, and the pipes
// take over again once it is lifted.
TEST_F(EngineHttp, ALimitSwitchedOnAndOffMidSpliceKeepsEveryByteInPlace) {
    constexpr std::size_t size = 24 * kMiB;
    auto data = random_bytes(size, 58);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 3m;"});
    auto live = Live::create(4, 0);
    auto before = http::spliced_bytes();
    auto running =
        start_run(runtime, source(web.url("/f.bin")), std::make_shared<TestHost>(part()), live, options());
    for (int i = 0; i < 6000 && http::spliced_bytes() - before < 3 * kMiB; ++i)
        std::this_thread::sleep_for(5ms);
    live->limiter.set_rate(4 * kMiB);
    // Once the limit has paced a MiB, the pipes have handed on what they held; then two more, none spliced.
    auto at_limit = live->progress().downloaded;
    EXPECT_TRUE(eventually([&] { return live->progress().downloaded >= at_limit + kMiB; }, 30s, 5ms));
    auto paced_at = http::spliced_bytes();
    EXPECT_TRUE(eventually([&] { return live->progress().downloaded >= at_limit + 3 * kMiB; }, 30s, 5ms));
    auto paced_until = http::spliced_bytes();
    live->limiter.set_rate(0);
    auto out = running.get();
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_TRUE(read_file(part()) == data);
    EXPECT_GE(paced_at - before, 3 * kMiB);
    EXPECT_EQ(paced_until, paced_at);  // nothing spliced while the limit paces the bytes
    EXPECT_GT(http::spliced_bytes(), paced_until);
}

// Stopped in the middle of spliced bodies and resumed from the last checkpoint over a part file that holds
// nothing past what the checkpoint claims: the file ends with exactly the source's bytes.
TEST_F(EngineHttp, StoppedMidSpliceAndResumedFromTheCheckpointEndsByteExact) {
    constexpr std::size_t size = 24 * kMiB;
    auto data = random_bytes(size, 56);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 3m;"});
    auto opt = options();
    opt.time_scale = 0.1;
    auto host = std::make_shared<TestHost>(part());
    auto before = http::spliced_bytes();
    auto live = Live::create(4, 0);
    auto running = start_run(runtime, source(web.url("/f.bin")), host, live, opt);
    for (int i = 0; i < 6000; ++i) {
        auto t = host->last_table();
        if (t && t->segments().size() >= 2 && t->done_total() > 2 * kMiB && http::spliced_bytes() > before)
            break;
        std::this_thread::sleep_for(5ms);
    }
    live->cancel.cancel();
    auto out = running.get();
    ASSERT_TRUE(out.is<RunOutcome::Paused>()) << outcome_text(out);
    auto saved = host->last_table();
    ASSERT_TRUE(saved && saved->done_total() < size);
    ASSERT_GT(http::spliced_bytes(), before);

    // Zeroes every byte the checkpoint does not claim.
    {
        auto kept = read_file(part());
        ASSERT_EQ(kept.size(), size);
        std::vector<std::byte> left(size);
        for (const auto& s : saved->segments())
            std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(s.start), s.done,
                        left.begin() + static_cast<std::ptrdiff_t>(s.start));
        ts::write_file(part(), as_text(left));
    }
    auto resumed_from = http::spliced_bytes();
    auto again = start_run(runtime, source(web.url("/f.bin"), size), std::make_shared<TestHost>(part()),
                           Live::create(4, 0), opt, false,
                           ResumeState{part(), SegTable::from_stored(saved->to_stored()), size})
                     .get();
    ASSERT_TRUE(again.is<RunOutcome::Completed>()) << outcome_text(again);
    EXPECT_TRUE(read_file(part()) == data);
    EXPECT_GT(http::spliced_bytes(), resumed_from);
}

// A connection that ends early, is reset or stalls in the middle of a spliced body ends that body as
// libcurl's own reads do: with its error (or the engine's time-out), then a request from where the
// written bytes end; never a short file reported done.
TEST_F(EngineHttp, ASplicedBodyThatBreaksOffIsTakenUpWhereItsBytesEnd) {
    constexpr std::size_t size = 6 * kMiB;
    constexpr std::size_t cut = kMiB + 123;
    auto data = random_bytes(size, 57);
    struct Case {
        const char* what;
        ts::Route route;
        const char* logged;
    };
    for (const Case& c : std::vector<Case>{
             {"closed early",
              {.content = as_text(data), .close_after = cut},
              "Transferred a partial file: transfer closed with "},
             {"reset",
              {.content = as_text(data), .close_after = cut, .reset = true},
              "Failure when receiving data from the peer: Recv failure: Connection reset by peer"},
             {"stalled",
              {.content = as_text(data), .stall_after = cut},
              "connection timed out (no data received)"},
         }) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        server.route("/f", c.route);
        std::filesystem::remove(part());
        auto opt = options();
        opt.request_timeout = 1s;
        opt.time_scale = 0.1;
        opt.max_retries = 20;
        auto live = Live::create(2, 0);
        auto before = http::spliced_bytes();
        auto out = run(source(server.url("/f")), live, opt);
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        EXPECT_TRUE(read_file(part()) == data);
        // A reset can beat the splice: the kernel then drops what it had not handed over, and the body
        // is taken up again without a spliced byte.
        if (!c.route.reset) {
            EXPECT_GT(http::spliced_bytes() - before, 0u);
        }
        EXPECT_TRUE(has_line(*live, c.logged)) << ::testing::PrintToString(live->log_lines());
        // Every request after the first starts where bytes stopped.
        auto requests = server.requests("/f");
        EXPECT_GE(requests.size(), size / cut);
    }
}

// A body whose bytes go through a pipe into the part file for longer than the time-out for a piece is
// never timed out while they come: the time counts from the last of them, not from the last time its
// connection heard of them.
TEST_F(EngineHttp, ABodyThatTricklesIntoThePipeForLongerThanTheTimeOutIsNotCutOff) {
    constexpr std::size_t size = 768 * 1024;
    auto data = random_bytes(size, 59);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 256k;"});
    auto opt = options();
    opt.request_timeout = 1s;
    auto live = Live::create(1, 0);
    auto before = http::spliced_bytes();
    auto out = run(source(web.url("/f.bin")), live, opt);
    ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
    EXPECT_TRUE(read_file(part()) == data);
    EXPECT_GT(http::spliced_bytes() - before, size / 2);
    EXPECT_FALSE(has_line(*live, "timed out")) << ::testing::PrintToString(live->log_lines());
    EXPECT_EQ(web.requests().size(), 1u);
}

// A server whose ranged answers start 4 KiB before the asked offset, and say so: after its second such
// answer the connections give ranges up, and the download goes on over one connection from byte 0
// instead of retrying for minutes. No byte of a misplaced answer reaches the file. Fresh, the connections
// added beside the first one ask for ranges; resumed, every connection does.
TEST_F(EngineHttp, RangesThatStartEarlyGoOnOverOneConnectionFromZero) {
    auto data = random_bytes(2 * kMiB, 61);
    std::vector<StoredSegment> rows;
    for (std::uint64_t k = 0; k < 4; ++k)
        rows.push_back({data.size() * k / 4, data.size() * (k + 1) / 4 - 1, 0});
    struct Case {
        const char* what;
        std::optional<ResumeState> resume;
        std::uint64_t limit;  // keeps a fresh download long enough to add connections
    } cases[] = {
        {"fresh", std::nullopt, kMiB},
        {"resumed", ResumeState{part(), SegTable::from_stored(rows), data.size()}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        ts::Route r;
        r.content = as_text(data);
        r.range_shift = -4096;
        server.route("/f", r);
        auto live = Live::create(4, c.limit);
        auto opt = options();
        opt.max_retries = 10;
        auto src = c.resume ? source(server.url("/f"), data.size()) : source(server.url("/f"));
        auto fut = rt::launch(*runtime, engine::run_with_restarts(src, std::make_shared<TestHost>(part()),
                                                                  live, 7, opt, std::move(c.resume)));
        bool ended = fut.wait_for(60s) == std::future_status::ready;
        if (!ended) live->cancel.cancel();
        auto out = fut.get();
        ASSERT_TRUE(ended) << "still retrying a server whose ranges start elsewhere";
        ASSERT_TRUE(out.is<RunOutcome::Completed>()) << outcome_text(out);
        EXPECT_EQ(read_file(part()), data);
        EXPECT_TRUE(has_line(
            *live, "Restarting with a single connection: the server does not accept ranged requests"));
        auto reqs = server.requests("/f");
        EXPECT_EQ(reqs.back().header("Range"), std::nullopt);
        auto ranged = std::count_if(reqs.begin(), reqs.end(), [](const auto& q) {
            return q.header("Range") && q.header("Range") != "bytes=0-";
        });
        EXPECT_GE(ranged, 2) << "the server was asked for ranges twice";
    }
}

// A body that breaks off on a server that takes no ranges fails for its break, which is what ended it:
// the refused range that would have taken it up is only why it could not go on.
TEST_F(EngineHttp, ABodyCutShortThatCannotBeTakenUpFailsForItsBreak) {
    auto data = random_bytes(200'000, 63);
    ts::FaultServer server;
    server.route("/f", {.content = as_text(data), .ranges = false, .close_after = 50'000});
    auto live = Live::create(1, 0);
    auto opt = options();
    opt.time_scale = 0.01;
    auto out = rt::launch(*runtime, engine::run_with_restarts(source(server.url("/f")),
                                                              std::make_shared<TestHost>(part()), live, 7,
                                                              opt, std::nullopt))
                   .get();
    EXPECT_EQ(outcome_text(out),
              "failed: Transferred a partial file: transfer closed with 150000 bytes remaining to read");
    EXPECT_TRUE(
        has_line(*live, "Restarting with a single connection: the server does not accept ranged requests"));
}

// Answers the one answer reader refuses end the download failed with their reason: neither the file by
// one of two lengths nor a body still in its transfer coding is taken for the download's bytes.
TEST_F(EngineHttp, OddAnswersFailWithTheirReasonAndAreNotCompleted) {
    auto data = as_text(random_bytes(100'000, 64));
    struct Case {
        const char* what;
        ts::Route route;
        const char* reason;
    } cases[] = {
        {"two lengths",
         {.content = data, .extra_headers = {{"Content-Length", "100"}}},
         "conflicting Content-Length"},
        {"gzip, chunked",
         {.content = data, .extra_headers = {{"Transfer-Encoding", "gzip, chunked"}}, .chunked = true},
         "unsupported transfer coding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        server.route("/f", c.route);
        std::filesystem::remove(part());
        auto opt = options();
        opt.time_scale = 0.01;
        auto out = run(source(server.url("/f")), Live::create(1, 0), opt);
        EXPECT_EQ(outcome_text(out), std::string("failed: Weird server reply: ") + c.reason);
        EXPECT_NE(read_file(part()), random_bytes(100'000, 64)) << "the answer was saved as the file";
    }
}

// A first partial answer that is not the file (a multipart body, or a 206 that does not say which bytes
// it holds) is never saved as the file: jorv-get fetches the file whole, once, and gets its exact bytes.
TEST_F(EngineHttp, AFirstPartialAnswerThatIsNotTheFileIsFetchedWhole) {
    auto data = random_bytes(kMiB + 777, 62);
    struct Case {
        const char* what;
        ts::Route route;
    } cases[] = {
        {"multipart", {.content = as_text(data), .range_form = ts::Route::RangeForm::Multipart}},
        {"unlabelled",
         {.content = as_text(data),
          .script = {ts::Reply{.status = 206, .headers = {}, .body = "<html>not the file</html>"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        server.route("/f", c.route);
        auto out = dir.path() / (std::string(c.what) + ".bin");
        auto res = jorv_get({"-c", "4", "--state", (dir.path() / (std::string(c.what) + ".state")).string(),
                             "-o", out.string(), server.url("/f")},
                            dir.path() / "get.log");
        EXPECT_EQ(res.status, 0) << res.output;
        EXPECT_TRUE(read_file(out) == data) << "the saved file is not the server's file";
        auto reqs = server.requests("/f");
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].header("Range"), std::nullopt);
    }
}

// A download that fails on a full disk leaves no part file it could never take up again; a resumable
// one keeps its part, to go on from once there is room.
TEST_F(EngineHttp, AFullDiskRemovesOnlyAPartFileThatCannotBeResumed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    jorv::tests::SmallDisk disk(dir.path() / "small", 2 * kMiB);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto data = as_text(random_bytes(6 * kMiB, 63));
    // Neither answer tells the size, so the download starts and meets the full disk while writing.
    struct Case {
        const char* what;
        ts::Route route;
        bool part_kept;
    } cases[] = {
        {"without ranges", {.content = data, .ranges = false, .send_length = false}, false},
        {"with ranges", {.content = data, .total_unknown = true, .send_length = false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ts::FaultServer server;
        server.route("/f", c.route);
        auto out = dir.path() / "small" / (std::string(c.what) + ".bin");
        auto res = jorv_get({"-c", "1", "--state", (dir.path() / (std::string(c.what) + ".state")).string(),
                             "-o", out.string(), server.url("/f")},
                            dir.path() / "get.log");
        EXPECT_EQ(res.status, 1) << res.output;
        EXPECT_NE(res.output.find("cannot write to disk: No space left on device"), std::string::npos)
            << res.output;
        EXPECT_FALSE(std::filesystem::exists(out));
        auto part = util::part_path(out);
        EXPECT_EQ(std::filesystem::exists(part), c.part_kept);
        std::error_code ec;
        std::filesystem::remove(part, ec);
    }
}

TEST_F(EngineHttp, ARefusedConnectionShowsTheAttemptAndTheReasonWhileItWaits) {
    auto port = ts::free_port();
    auto live = Live::create(1, 0);
    auto opt = options();
    opt.retry_delay = 3600s;
    auto url = "http://127.0.0.1:" + std::to_string(port) + "/f";
    auto fut = start_run(runtime, source(url), std::make_shared<TestHost>(part()), live, opt);
    while (!live->progress().status) std::this_thread::sleep_for(10ms);
    auto p = live->progress();
    EXPECT_EQ(p.status, "Retrying (1 of 3) in 60 s: Could not connect to the server");
    ASSERT_TRUE(p.status_text);
    EXPECT_EQ(p.status_text->key, "Retrying ({attempt} of {max}) in {seconds} s: {reason}");
    EXPECT_EQ(p.status_text->texts.at("reason"), "Could not connect to the server");

    // The log tells the reason once, with libcurl's detail after it, and every line has its key.
    auto lines = live->log_entries();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].text && lines[0].text->key == "Connecting...");
    const auto& retry = lines[1];
    ASSERT_TRUE(retry.text);
    EXPECT_EQ(retry.text->key, "{error} \u2014 retry {attempt} in {seconds} s");
    EXPECT_EQ(retry.text->texts.at("error"), "{reason}: {detail}");
    EXPECT_EQ(retry.text->texts.at("reason"), "Could not connect to the server");
    const auto& detail = retry.text->args.at("detail");
    EXPECT_TRUE(detail.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port))) << detail;
    EXPECT_EQ(detail.find("onnect to server"), std::string::npos) << detail;
    EXPECT_NE(retry.line.find("Could not connect to the server: " + detail + " \u2014 retry 1 in 60 s"),
              std::string::npos)
        << retry.line;

    live->cancel.cancel();
    EXPECT_EQ(outcome_text(fut.get()), "paused");
}

TEST_F(EngineHttp, PlayedWhileDownloadingEightConnectionsFillTheFileFromThePlayPosition) {
    // A small file for eight paced connections, a player at 0: once the first quarter is whole, little
    // of the second half has come, rather than every connection working on a range of its own far out.
    auto data = random_bytes(16 * kMiB, 83);
    ts::ServedFiles web({{"f.bin", as_text(data)}}, {.server_extra = "limit_rate 256k;"});
    auto rec = std::make_shared<Recording>(source(web.url("/f.bin")));
    auto live = Live::create(8, 0);
    live->playback->set_active();
    live->playback->touch(0);
    auto fut = start_run(runtime, rec, std::make_shared<TestHost>(part()), live, options());

    constexpr std::uint64_t quarter = 4 * kMiB;
    std::uint64_t second_half = 0;
    EXPECT_TRUE(eventually(
        [&] {
            auto table = live->playback->table();
            if (!table) return false;
            auto locked = table->lock();
            if (play::available_in(*locked, 0) < quarter) return false;
            for (const auto& s : locked->segments())
                if (s.start >= 2 * quarter) second_half += s.done;
            return true;
        },
        60s));
    live->cancel.cancel();
    fut.get();
    EXPECT_LT(second_half, kMiB);
}
