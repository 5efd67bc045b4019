// A download from a rate-limited nginx, plain and over TLS, killed with SIGKILL at random moments and resumed
// each time with jorv-get, ends with exactly the source's bytes; every resume starts from the saved progress.
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "core/filename.hpp"
#include "core/store/store.hpp"
#include "tests/core/engine/engine_fakes.hpp"
#include "tests/servers/launchers.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

std::string sha256(const std::vector<std::byte>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The bytes the store says are on disk, and how many segment rows hold them.
std::pair<std::uint64_t, std::size_t> saved_progress(const std::filesystem::path& db) {
    auto store = Store::open(db);
    if (!store) return {0, 0};
    auto downloads = (*store)->load_downloads();
    if (downloads.empty()) return {0, 0};
    std::uint64_t sum = 0;
    auto rows = (*store)->load_segments(downloads.front().id);
    for (const auto& r : rows) sum += r.downloaded;
    return {sum, rows.size()};
}

// What a running jorv-get has checkpointed, read without opening its store (which would write, or create
// the file before the run does).
std::uint64_t checkpointed(const std::filesystem::path& db) {
    if (!std::filesystem::exists(db)) return 0;
    sqlite3* conn = nullptr;
    std::uint64_t sum = 0;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 1000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT COALESCE(SUM(downloaded), 0) FROM segments", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            sum = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return sum;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The share of the file shown by the first progress line of a run's output, in percent.
std::optional<double> first_percent(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    static const std::regex pct(R"(\((\d+\.\d)%\))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, pct)) return std::stod(m[1]);
    }
    return std::nullopt;
}

// Runs jorv-get (with `extra` arguments) against `web`'s /big.bin, which holds `data`, killing it at random
// moments and resuming it until it ends, then checks the file and the ranges asked for.
void killed_and_resumed(ts::Nginx& web, const std::vector<std::byte>& data,
                        const std::vector<std::string>& extra) {
    Sandbox work;
    const std::size_t size = data.size();
    auto state = work.path() / "state";
    auto out = work.path() / "big.bin";
    std::vector<std::string> argv{std::string(JORV_BINARY_DIR) + "/bin/jorv-get",
                                  "-c",
                                  "4",
                                  "--state",
                                  state.string(),
                                  "-o",
                                  out.string(),
                                  web.url("/big.bin")};
    argv.insert(argv.end() - 1, extra.begin(), extra.end());

    auto seed = std::random_device{}();
    std::mt19937 gen(seed);
    // Counted from the moment a run has checkpointed more than the last one: a loaded machine can take
    // seconds to start a run, and a kill before its first checkpoint would make the next run start over.
    std::uniform_int_distribution<int> after_ms(0, 2500);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::uint64_t saved = 0;
    std::filesystem::path last_log;
    bool finished = false;
    bool reported = true;  // whether the run that finished lived to print its report
    for (int round = 0; round < 4 && !finished; ++round) {
        last_log = work.path() / ("run" + std::to_string(round) + ".log");
        {
            ts::Process p(argv, last_log);
            auto deadline = std::chrono::steady_clock::now() + 60s;
            while (p.running() && checkpointed(state / "jorv.db") <= saved &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(gen)));
            if (!p.running()) {
                finished = true;
            } else {
                ::kill(p.pid(), SIGKILL);
                while (p.running()) std::this_thread::sleep_for(10ms);
            }
        }
        if (round > 0) {
            // The resumed run showed the saved bytes from its first progress line on.
            auto pct = first_percent(last_log);
            ASSERT_TRUE(pct) << "round " << round;
            EXPECT_GE(*pct + 0.1, 100.0 * static_cast<double>(saved) / size) << "round " << round;
        }
        if (finished) break;
        // A kill can land after the run moved the file into place and before it exited.
        if (!std::filesystem::exists(util::part_path(out)) && std::filesystem::exists(out) &&
            std::filesystem::file_size(out) == size) {
            finished = true;
            reported = false;
            break;
        }
        EXPECT_TRUE(std::filesystem::exists(util::part_path(out)));
        auto [now_saved, rows] = saved_progress(state / "jorv.db");
        EXPECT_GT(now_saved, saved) << "round " << round;
        EXPECT_GE(rows, 1u);
        saved = now_saved;
    }

    if (!finished) {
        last_log = work.path() / "last.log";
        int status = ts::run_command(argv, last_log);
        ASSERT_EQ(status, 0) << read_text(last_log);
        // A run that had little left can end before its first progress line.
        if (auto pct = first_percent(last_log)) {
            EXPECT_GE(*pct + 0.1, 100.0 * static_cast<double>(saved) / size);
        }
    }
    auto text = read_text(last_log);
    if (reported) {
        EXPECT_NE(text.find("\"outcome\":\"completed\""), std::string::npos) << text;
    }
    EXPECT_EQ(sha256(read_file(out)), sha256(data));
    EXPECT_FALSE(std::filesystem::exists(util::part_path(out)));

    // Only the very first run asked for the file from its start; every later run asked for ranges.
    int from_zero = 0;
    std::string asked;
    for (const auto& l : web.requests()) {
        from_zero += l.range == "bytes=0-";
        asked += l.range + " ";
    }
    EXPECT_EQ(from_zero, 1) << "ranges asked: " << asked;
}

// The 64 MiB the tests serve, written as `root`/big.bin.
std::vector<std::byte> served(const std::filesystem::path& root, unsigned seed) {
    auto data = random_bytes(64 * 1'048'576, seed);
    ts::write_file(root / "big.bin", std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    return data;
}

}  // namespace

TEST(EngineResume, KilledAtRandomMomentsAndResumedEndsWithTheSourceBytes) {
    jorv::tests::Sandbox root;
    auto data = served(root.path(), 99);
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 1m;"});
    killed_and_resumed(web, data, {});
}

// Over TLS the bytes come from libcurl's write callback, a record of 16 KiB at a time, not through a pipe.
TEST(EngineResume, KilledAtRandomMomentsOverTlsAndResumedEndsWithTheSourceBytes) {
    jorv::tests::Sandbox root;
    ts::TestCa ca(root.path() / "ca");
    auto data = served(root.path() / "www", 98);
    ts::Nginx web({.root = root.path() / "www", .https = true, .ca = &ca, .server_extra = "limit_rate 1m;"});
    killed_and_resumed(web, data, {"--ca", ca.ca_cert().string()});
}
