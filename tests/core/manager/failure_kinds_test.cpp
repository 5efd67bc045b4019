// Each failure a download meets, made to happen against local servers and disks: the record keeps the kind
// beside its words, the list, the progress window and the Log tab get its sentence by key, the notification's
// event its kind, and every kind's sentence is in the user's language in each table. How the pages draw those
// sentences is frontend/test/failure-kinds.test.ts's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "media/media_task.hpp"
#include "tests/core/manager/adds_hooks.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/servers/fault_server.hpp"
#include "tests/servers/ftp_servers.hpp"
#include "tests/servers/launchers.hpp"
#include "tests/support/small_disk.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// Names are looked up by a resolver that asks 127.0.0.1 alone, where nothing answers: a name that is not
// in /etc/hosts fails at once, and no lookup leaves the machine. Set up before any thread starts (a mount
// namespace of its own needs that); false where it cannot be (not root).
std::string& resolver_refusal() {
    static std::string why;
    return why;
}

class LoopbackResolver : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("a private /");
        char path[] = "/tmp/jorv-resolv-XXXXXX";
        int fd = ::mkstemp(path);
        if (fd < 0) return fail("mkstemp");
        std::string conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        bool written = ::write(fd, conf.data(), conf.size()) == static_cast<ssize_t>(conf.size());
        ::close(fd);
        if (!written) return fail("writing the resolver's file");
        const bool bound = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        if (!bound) fail("binding it");
        ::unlink(path);  // the binding holds the file
        if (!bound) return;
        resolver_refusal().clear();
    }

  private:
    static void fail(const char* step) {
        resolver_refusal() = std::string("cannot limit the resolver to 127.0.0.1 (") + step + ": " +
                             std::strerror(errno) + ")";
    }
};

[[maybe_unused]] const auto* const kResolver = [] {
    resolver_refusal() = "not set up";
    return ::testing::AddGlobalTestEnvironment(new LoopbackResolver);
}();

// A port of 127.0.0.1 that takes connections and never answers, and one where nothing listens.
class Socket {
  public:
    explicit Socket(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (listening) ::listen(fd_, 16);
    }
    ~Socket() { ::close(fd_); }
    std::string url(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/file.bin";
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The translation tables of the pages, as the program's windows read them.
nlohmann::json table(const std::string& code) {
    std::ifstream in(std::string(JORV_SOURCE_DIR) + "/frontend/src/locales/" + code + ".json");
    return nlohmann::json::parse(in);
}

// The words of a text in Latin letters, lower case, placeholders left out.
std::set<std::string> latin_words(const std::string& text) {
    static const std::regex word(R"(\{\w+\}|[A-Za-z']+)");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        auto w = it->str();
        if (w.front() == '{') continue;
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        out.insert(w);
    }
    return out;
}

// The English words of `sentence` that `said` still holds: words of three letters or more, but for those
// that stay alike in these languages (HTTP, MB, the product's name, German's "Server").
std::vector<std::string> english_left(const std::string& sentence, const std::string& said) {
    static const std::set<std::string> alike{"http", "mb", "jorv", "server"};
    auto kept = latin_words(said);
    std::vector<std::string> out;
    for (const auto& w : latin_words(sentence))
        if (w.size() >= 3 && !alike.contains(w) && kept.contains(w)) out.push_back(w);
    return out;
}

TEST(FailureKinds, EveryKindIsWordedInEveryTable) {
    for (const char* code : {"hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"}) {
        SCOPED_TRACE(code);
        auto words = table(code);
        for (const auto& k : kFailureKinds) {
            if (k.kind == FailureKind::Failed) continue;
            std::string key(k.key);
            SCOPED_TRACE(key);
            ASSERT_TRUE(words.contains(key)) << "the kind " << k.name << " has no sentence in this table";
            if (std::string_view(code) != "de" && std::string_view(code) != "ja" &&
                std::string_view(code) != "ru")
                continue;
            EXPECT_EQ(english_left(key, words[key].get<std::string>()), std::vector<std::string>{});
        }
    }
}

// One download run by a manager of its own until it fails, and what each window is given of the failure.
class OneRun {
  public:
    explicit OneRun(std::uint32_t retries = 0) {
        auto s = env.settings();
        s.max_retries = retries;
        s.timeout_secs = 5;
        env.seed_settings(s);
    }

    struct Seen {
        std::string skipped{};              // why the case cannot be made here
        std::optional<Failure> record{};    // the download's record, as stored
        std::optional<Text> view{};         // the list's and the progress window's errorText
        std::optional<Failure> notified{};  // the failure event the notification is made from
        std::optional<Text> notice{};       // the notification's text, as the tray words that event
        std::optional<Text> warning{};      // File Info's warning, from a probe of the same address
        std::optional<Text> logged{};       // the Log tab's line of the failure
        std::vector<Text> pieces{};         // ... and those of a stream's pieces that failed
        std::vector<std::string> log{};     // the Log tab's lines, in English
    };

    // Runs one download of `url` into `folder` (the downloads folder when empty) until it fails; `before`
    // makes the record what the case starts from.
    Seen fail(const std::string& url, const std::filesystem::path& folder = {}, Kind kind = Kind::Http,
              const std::function<void(DownloadRecord&)>& before = {}) {
        auto rec = env.download(1, url, "file.bin");
        if (!folder.empty()) rec.save_dir = folder.string();
        rec.kind = kind;
        if (kind != Kind::Http) env.media = std::make_shared<jorv::media::Seam>();
        if (before) before(rec);
        env.seed(rec);
        auto m = env.start();
        EventLog log(m.take_events());
        m.inner()->start({1});
        Seen seen;
        bool ended = log.wait(
            [](const auto& es) {
                for (const auto& e : es)
                    if (e.template get<CoreEvent::DownloadFailed>()) return true;
                return false;
            },
            60s);
        EXPECT_TRUE(ended) << "the download did not fail";
        if (!ended) return seen;
        for (const auto& e : log.all<CoreEvent::DownloadFailed>()) seen.notified = e.error;
        if (seen.notified) seen.notice = failure_text(*seen.notified);
        if (auto r = m.inner()->record(1)) seen.record = failure_of(*r);
        for (const auto& v : m.inner()->list())
            if (v.id == 1) seen.view = v.error_text;
        if (auto d = m.inner()->detail(1)) {
            seen.log = d->log;
            // A download fails with "Failed: …", its finishing with "Error: …".
            for (std::size_t i = 0; i < d->log.size() && i < d->log_texts.size(); ++i)
                if (d->log[i].find("Failed: ") != std::string::npos ||
                    d->log[i].find("Error: ") != std::string::npos)
                    seen.logged = d->log_texts[i];
            for (std::size_t i = 0; i < d->log.size() && i < d->log_texts.size(); ++i)
                if (d->log[i].find("Segment ") != std::string::npos && d->log_texts[i])
                    seen.pieces.push_back(*d->log_texts[i]);
        }
        // The disk is not the probe's: File Info meets only what the server and the network give.
        if (folder.empty()) {
            ProbeRequest r;
            r.url = url;
            auto probed = rt::block_on(*env.runtime, m.inner()->probe_remote(std::move(r)));
            if (probed) seen.warning = probed->warning_text;
        }
        return seen;
    }

    ManagerEnv env;
    jorv::tests::Sandbox box;
};

// A text as a table words it, without the values it names (the host, the detail), which are shown as they
// are: only the sentence around them counts.
std::string said_in(const Text& text, const char* code) {
    auto words = table(code);
    auto said = text.in([&](std::string_view key) {
        std::string k(key);
        return words.contains(k) ? words[k].get<std::string>() : k;
    });
    for (const auto& [name, value] : text.args)
        for (auto at = said.find(value); !value.empty() && at != std::string::npos; at = said.find(value))
            said.erase(at, value.size());
    return said;
}

// The Log tab keeps its English line and says it by key: the failure's sentence within it, in each language.
void log_worded(const std::optional<Text>& logged, const std::string& sentence,
                const std::string& key = "Failed: {error}") {
    SCOPED_TRACE("the Log tab");
    ASSERT_TRUE(logged) << "the Log tab has no line of the failure";
    EXPECT_EQ(logged->key, key);
    auto english = key.substr(0, key.find(':'));
    auto texts = logged->texts;
    EXPECT_EQ(texts.contains("reason") ? texts["reason"] : texts["error"], sentence);
    for (const char* code : {"de", "ja", "ru"}) {
        auto said = said_in(*logged, code);
        EXPECT_EQ(english_left(sentence, said), std::vector<std::string>{}) << code << ": " << said;
        EXPECT_EQ(said.find(english), std::string::npos) << code << ": " << said;
    }
}

// The lines of a stream's pieces that failed, one of each key, are worded as the Log tab's line of the
// failure.
void pieces_worded(const OneRun::Seen& seen, const std::string& sentence,
                   const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        std::optional<Text> line;
        for (const auto& t : seen.pieces)
            if (t.key == key) line = t;
        log_worded(line, sentence, key);
    }
}

struct Case {
    std::string name;
    FailureKind kind;
    std::map<std::string, std::string> values;  // those the sentence names (the detail aside)
    std::function<OneRun::Seen()> run;
    bool warns = true;                       // a probe of the address meets it too, and File Info warns of it
    std::string logged = "Failed: {error}";  // the Log tab's line of it
};

bool root() {
    return ::geteuid() == 0;
}

using Seen = OneRun::Seen;

// The FTP server and the stream of the cases that fail there.
struct FtpAndStream {
    ts::FaultServer& server;
    jorv::tests::Sandbox ftp_site;
    std::unique_ptr<ts::Vsftpd> ftp;

    explicit FtpAndStream(ts::FaultServer& web) : server(web) {
        ts::write_file(ftp_site.path() / "pub" / "file.bin", std::string(4096, 'x'));
        ts::write_file(ftp_site.path() / "home" / "file.bin", std::string(4096, 'x'));
        ts::make_readable(ftp_site.path());
        ftp = std::make_unique<ts::Vsftpd>(ts::Vsftpd::Options{.anon_root = ftp_site.path() / "pub",
                                                               .user = "jorvtest",
                                                               .password = "s3cret",
                                                               .user_root = ftp_site.path() / "home"});
        // A stream whose first piece is larger than the small disk it is saved on.
        server.route(
            "/stream/index.m3u8",
            {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\npiece0.ts\n#EXTINF:4,\npiece1.ts\n"
                        "#EXT-X-ENDLIST\n"});
        server.route("/stream/piece0.ts", {.content = std::string(1 << 20, 'x')});
        server.route("/stream/piece1.ts", {.content = std::string(1 << 20, 'x')});
        server.route(
            "/failing/index.m3u8",
            {.content = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\npiece0.ts\n#EXT-X-ENDLIST\n"});
        server.route("/failing/piece0.ts", {.script = std::vector<ts::Reply>(64, ts::Reply{.status = 500})});
    }

    std::vector<Case> cases() {
        return {
            {"an FTP file that is not there",
             FailureKind::FileNotFound,
             {},
             [this] { return OneRun().fail(ftp->url("/nothing-here.bin")); }},
            // The server holds a refused login back for longer than File Info's shortened probe waits here.
            {"an FTP login the server refuses",
             FailureKind::LoginRefused,
             {},
             [this] { return OneRun().fail(ftp->url("/file.bin", "jorvtest:wrong")); },
             false},
            {"an FTP port where nothing listens",
             FailureKind::Refused,
             {},
             [] { return OneRun().fail(Socket(false).url("ftp")); }},
            {"an FTP server that never answers",
             FailureKind::TimedOut,
             {},
             [] {
                 Socket silent(true);
                 return OneRun().fail(silent.url("ftp"));
             }},
            {"a stream's piece the server fails",
             FailureKind::HttpServerError,
             {{"code", "500"}},
             [this] {
                 auto seen = OneRun(1).fail(server.url("/failing/index.m3u8"), {}, Kind::Hls);
                 pieces_worded(
                     seen, "The server had an error (HTTP {code})",
                     {"Segment {number} failed: {error} \u2014 retrying in {seconds} s ({attempt}/{max})",
                      "Segment {number} failed: {error} (giving up after {attempts} attempts)"});
                 return seen;
             },
             false},
            {"a stream onto a full disk",
             FailureKind::NoSpace,
             {},
             [this] {
                 OneRun t(3);
                 jorv::tests::SmallDisk disk(t.box.path() / "small", 256 << 10);
                 if (!disk.mounted())
                     return OneRun::Seen{.skipped = "cannot mount a tmpfs here (needs root)"};
                 auto seen = t.fail(server.url("/stream/index.m3u8"), t.box.path() / "small", Kind::Hls);
                 // A full disk is not mended by waiting: the piece is not tried again.
                 for (const auto& line : seen.log)
                     EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
                 pieces_worded(seen, "The disk is full", {"Segment {number} failed: {error}"});
                 return seen;
             },
             false},
        };
    }
};

// The finish's own failures: the file is whole, and putting it in its folder fails.
std::vector<Case> finishing_cases(ts::FaultServer& server) {
    // Half of the file is in a part on the large disk and its folder is another: the finish copies the whole
    // file across.
    auto finished_elsewhere = [&server](OneRun& t, const std::filesystem::path& folder) {
        return t.fail(server.url("/small"), folder, Kind::Http, [&](DownloadRecord& r) {
            auto part = t.box.path() / "file.bin.jorvpart";
            ts::write_file(part, std::string(2048, 'x'));
            r.temp_path = part.string();
            r.resumable = true;
            r.size = 4096;
            r.downloaded = 2048;
            std::vector<StoredSegment> rows{{.start = 0, .end = 4095, .downloaded = 2048}};
            t.env.with_store([&](Store& st) { st.save_progress(r, rows); });
        });
    };
    return {
        {"a finished file moved onto a full disk",
         FailureKind::NoSpace,
         {},
         [=] {
             OneRun t;
             jorv::tests::SmallDisk disk(t.box.path() / "small", 256 << 10);
             if (!disk.mounted()) return OneRun::Seen{.skipped = "cannot mount a tmpfs here (needs root)"};
             jorv::tests::DiskFiller fill(t.box.path() / "small" / "filler");
             return finished_elsewhere(t, t.box.path() / "small");
         },
         false,
         "Error: {error}"},
        {"a finished file moved into a read-only folder",
         FailureKind::NoPermission,
         {},
         [=] {
             OneRun t;
             auto folder = t.box.path() / "locked";
             std::filesystem::create_directories(folder);
             if (!root() || ::mount("jorv-test", folder.c_str(), "tmpfs", MS_RDONLY, "size=64m") != 0)
                 return OneRun::Seen{.skipped = "cannot mount a tmpfs here (needs root)"};
             auto seen = finished_elsewhere(t, folder);
             ::umount2(folder.c_str(), MNT_DETACH);
             return seen;
         },
         false,
         "Error: {error}"},
    };
}

TEST(FailureKinds, EachFailureComesWithItsKindToTheListTheProgressWindowAndTheNotification) {
    ts::FaultServer server;
    // The download and then File Info's probe each meet the status.
    auto answering = [](int status) {
        return ts::Route{.script = std::vector<ts::Reply>(4, ts::Reply{.status = status})};
    };
    server.route("/forbidden", answering(403));
    server.route("/login", answering(401));
    server.route("/broken", answering(500));
    server.route("/teapot", answering(418));
    server.route("/loop", {.redirect = std::pair{302, std::string("/loop")}});
    server.route("/big", {.content = std::string(4 << 20, 'x')});
    server.route("/unsized", {.content = std::string(1 << 20, 'x'), .ranges = false, .chunked = true});
    server.route("/small", {.content = std::string(4096, 'x')});
    {
        ts::Route moving;
        for (int i = 0; i < 12; ++i)
            moving.versions.push_back({std::string(300'000 + 1000 * i, static_cast<char>('a' + i)),
                                       "\"v" + std::to_string(i) + "\"", std::nullopt});
        moving.close_after = 100'000;
        server.route("/moving", moving);
    }
    jorv::tests::Sandbox box;
    jorv::testservers::TestCa ca(box.path() / "ca");
    jorv::tests::Sandbox site;
    ts::write_file(site.path() / "file.bin", std::string(4096, 'x'));
    ts::Nginx tls({.root = site.path(), .https = true, .ca = &ca, .server_extra = {}, .http_extra = {}});
    ts::Nginx plain(
        {.root = site.path(), .https = false, .ca = nullptr, .server_extra = {}, .http_extra = {}});

    auto on_small_disk = [&](std::uint64_t bytes, const std::string& path) {
        OneRun t;
        jorv::tests::SmallDisk disk(t.box.path() / "small", bytes);
        if (!disk.mounted()) return OneRun::Seen{.skipped = "cannot mount a tmpfs here (needs root)"};
        return t.fail(server.url(path), t.box.path() / "small");
    };
    std::vector<Case> cases{
        {"404",
         FailureKind::HttpNotFound,
         {{"code", "404"}},
         [&] { return OneRun().fail(server.url("/nothing-here")); }},
        {"403",
         FailureKind::HttpForbidden,
         {{"code", "403"}},
         [&] { return OneRun().fail(server.url("/forbidden")); }},
        {"401",
         FailureKind::HttpUnauthorized,
         {{"code", "401"}},
         [&] { return OneRun().fail(server.url("/login")); }},
        {"500",
         FailureKind::HttpServerError,
         {{"code", "500"}},
         [&] { return OneRun().fail(server.url("/broken")); }},
        {"418",
         FailureKind::HttpStatus,
         {{"code", "418"}},
         [&] { return OneRun().fail(server.url("/teapot")); }},
        {"a name that does not resolve",
         FailureKind::NameNotFound,
         {{"host", "nowhere.invalid"}},
         [&] {
             if (!resolver_refusal().empty()) return OneRun::Seen{.skipped = resolver_refusal()};
             return OneRun().fail("http://nowhere.invalid:" + std::to_string(server.port()) + "/file.bin");
         }},
        {"a port where nothing listens",
         FailureKind::Refused,
         {},
         [&] { return OneRun().fail(Socket(false).url()); }},
        {"a server that never answers",
         FailureKind::TimedOut,
         {},
         [&] {
             Socket silent(true);
             return OneRun().fail(silent.url());
         }},
        {"a certificate of no trusted authority",
         FailureKind::TlsUntrusted,
         {},
         [&] { return OneRun().fail(tls.url("/file.bin")); }},
        {"https to a server that speaks plain HTTP",
         FailureKind::TlsFailed,
         {},
         [&] { return OneRun().fail("https://127.0.0.1:" + std::to_string(plain.port()) + "/file.bin"); }},
        {"a redirect to itself",
         FailureKind::TooManyRedirects,
         {},
         [&] { return OneRun().fail(server.url("/loop")); }},
        {"a file larger than a small disk",
         FailureKind::DiskFull,
         {{"needed", "5"}, {"free", "1"}},
         [&] { return on_small_disk(1 << 20, "/big"); },
         false},
        {"a file of no told size on a full disk",
         FailureKind::NoSpace,
         {},
         [&] { return on_small_disk(256 << 10, "/unsized"); },
         false},
        {"a folder that may not be written",
         FailureKind::NoPermission,
         {},
         [&] {
             OneRun t;
             auto folder = t.box.path() / "locked";
             std::filesystem::create_directories(folder);
             // Root writes through a folder's mode bits: its folder is a file system mounted read-only.
             bool ro = root() && ::mount("jorv-test", folder.c_str(), "tmpfs", MS_RDONLY, "size=64m") == 0;
             if (!ro) ::chmod(folder.c_str(), 0555);
             auto seen = t.fail(server.url("/small"), folder);
             if (ro) ::umount2(folder.c_str(), MNT_DETACH);
             ::chmod(folder.c_str(), 0755);
             return seen;
         },
         false},
        {"a file that changes at every request",
         FailureKind::FileChanged,
         {},
         [&] { return OneRun(3).fail(server.url("/moving")); },
         false},
    };
    FtpAndStream more(server);
    for (auto& c : more.cases()) cases.push_back(std::move(c));
    for (auto& c : finishing_cases(server)) cases.push_back(std::move(c));
    // A server that never answers keeps File Info's probe waiting for a tenth of its 30 s.
    jorv::core::adds::TestHooks::scale_probe_limits(0.1);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = c.run();
        if (!seen.skipped.empty()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << seen.skipped << "\n";
            continue;
        }
        ASSERT_TRUE(seen.record) << "no failure recorded";
        EXPECT_EQ(failure_kind_name(seen.record->kind).name, failure_kind_name(c.kind).name)
            << seen.record->text;
        for (const auto& [name, value] : c.values) EXPECT_EQ(seen.record->values[name], value) << name;
        ASSERT_TRUE(seen.notified);
        EXPECT_EQ(seen.notified->kind, c.kind);
        auto sentence = std::string(failure_kind_name(c.kind).key);
        // Each window's text: the kind's sentence, its detail once after it, and in each language the
        // sentence with its values and no English of it left.
        auto worded = [&](const std::optional<Text>& text, const char* where) {
            SCOPED_TRACE(where);
            ASSERT_TRUE(text) << "no sentence for " << seen.record->text;
            auto reason = text->texts.contains("reason") ? text->texts.at("reason") : text->key;
            EXPECT_EQ(reason, sentence);
            if (auto d = text->args.find("detail"); d != text->args.end()) {
                EXPECT_EQ(d->second.find(Text{sentence, text->args, {}}.english()), std::string::npos)
                    << d->second;
            }
            for (const char* code : {"de", "ja", "ru"}) {
                auto said = said_in(*text, code);
                EXPECT_EQ(english_left(sentence, said), std::vector<std::string>{}) << code << ": " << said;
            }
        };
        worded(seen.view, "the list and the progress window");
        worded(seen.notice, "the notification");
        log_worded(seen.logged, sentence, c.logged);
        if (c.warns) worded(seen.warning, "File Info's warning");
    }
    jorv::core::adds::TestHooks::scale_probe_limits(1.0);
}

// A start clears the failure it follows, its kind and values with its words: no kind stays in the record
// beside no failure, nor beside the next one's words.
TEST(FailureKinds, AStartClearsTheKindWithTheWords) {
    Socket silent(true);
    ManagerEnv env;
    auto rec = env.download(1, silent.url(), "file.bin");
    rec.status = DownloadStatus::Failed;
    set_failure(rec, Failure(FailureKind::HttpNotFound, "HTTP 404 Not Found", {{"code", "404"}}));
    env.seed(rec);
    auto m = env.start();
    m.inner()->start({1});
    auto started = *m.inner()->record(1);
    EXPECT_FALSE(started.error);
    EXPECT_FALSE(started.error_kind);
    EXPECT_TRUE(started.error_values.empty());
    m.inner()->pause({1});
}

// A failure the download waits out before it tries again is said by its kind as well: the list and the
// progress window show why it waits in the user's language.
TEST(FailureKinds, AWaitToRetrySaysItsReasonByItsKind) {
    ts::FaultServer server;
    server.route("/broken", {.script = std::vector<ts::Reply>(8, ts::Reply{.status = 500})});
    ManagerEnv env;
    auto s = env.settings();
    s.max_retries = 5;
    s.retry_delay_secs = 600;
    env.seed_settings(s);
    env.seed(env.download(1, server.url("/broken"), "file.bin"));
    auto m = env.start();
    m.inner()->start({1});
    std::optional<Text> why;
    for (int i = 0; i < 300 && !why; ++i) {
        for (const auto& v : m.inner()->list())
            if (v.id == 1 && v.error_text && v.error_text->texts.contains("reason")) why = v.error_text;
        if (!why) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(why) << "the download shows no wait to retry";
    EXPECT_EQ(why->key, "Retrying ({attempt} of {max}) in {seconds} s: {reason}");
    auto sentence = std::string(failure_kind_name(FailureKind::HttpServerError).key);
    EXPECT_EQ(why->texts.at("reason"), sentence);
    EXPECT_EQ(why->args.at("code"), "500");
    for (const char* code : {"de", "ja", "ru"}) {
        auto words = table(code);
        auto shown = why->in([&](std::string_view key) {
            std::string k(key);
            return words.contains(k) ? words[k].get<std::string>() : k;
        });
        EXPECT_EQ(english_left(sentence, shown), std::vector<std::string>{}) << code << ": " << shown;
    }
    m.inner()->pause({1});
}

}  // namespace
