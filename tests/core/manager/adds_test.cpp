// Adding downloads on a real manager (store file, secret store, events): naming and collisions, the
// duplicate rule, connections and folders, secrets in addresses, pending offers with the address refresh
// and their upkeep, and pending link lists.
#include <gtest/gtest.h>

#include <thread>

#include "core/manager/records.hpp"
#include "tests/core/manager/manager_env.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

namespace {

// No server is needed: nothing is started, and an address on a closed port could not answer anyway.
const std::string kSite = "http://127.0.0.1:9/files/";

class Adds : public ::testing::Test {
  protected:
    void SetUp() override {
        time = std::make_shared<TestTime>(1'700'000'000'000);
        env.time = time;
    }
    void start_with(const Settings& s) {
        env.seed_settings(s);
        m.emplace(env.start());
        log.emplace(m->take_events());
    }
    void start() { start_with(env.settings()); }
    Inner& inner() { return *m->inner(); }
    DownloadRecord rec(std::uint64_t id) {
        auto r = inner().record(id);
        if (!r) throw std::runtime_error("no record " + std::to_string(id));
        return *r;
    }
    std::uint64_t add(AddRequest req) {
        auto id = inner().add(std::move(req));
        if (!id) throw std::runtime_error(id.error().text);
        return *id;
    }
    static AddRequest req(std::string url, std::optional<std::string> name = std::nullopt) {
        AddRequest r;
        r.url = std::move(url);
        r.file_name = std::move(name);
        return r;
    }

    ManagerEnv env;
    std::shared_ptr<TestTime> time;
    std::optional<Manager> m;
    std::optional<EventLog> log;
};

TEST_F(Adds, NamesAndTheirLock) {
    start();
    struct Case {
        std::optional<std::string> name;
        std::string url;
        std::string expect;
        bool locked;
    };
    const Case cases[] = {
        {"   ", kSite + "report.pdf", "download", false},
        {"...", kSite + "report.pdf", "download", true},
        {std::nullopt, kSite + "report%20final.pdf", "report final.pdf", false},
        {"  my file.zip ", kSite + "x.bin", "my file.zip", true},
        {"a:b?.txt", kSite + "x.bin", "a_b_.txt", true},
    };
    int folder = 0;
    for (const auto& c : cases) {
        auto one = req(c.url, c.name);
        one.save_dir = (env.downloads / std::to_string(++folder)).string();
        auto r = rec(add(one));
        EXPECT_EQ(r.file_name, c.expect) << c.url;
        EXPECT_EQ(r.name_locked, c.locked) << c.expect;
        EXPECT_EQ(r.status, DownloadStatus::Stopped);
    }
}

TEST_F(Adds, CollisionsAreNumberedAgainstFilesAndOtherDownloads) {
    start();
    auto docs = env.downloads;
    ts::write_file(docs / "Report.PDF", "old");
    auto first = rec(add(req(kSite + "Report.PDF")));
    EXPECT_EQ(first.file_name, "Report (1).pdf");  // the file is there; numbered names are lower case
    EXPECT_EQ(first.save_dir, docs.string());      // the category's folder
    EXPECT_EQ(first.category, "documents");

    // The first download holds its name before any file exists; a numbered candidate whose part file
    // is left over is skipped.
    ts::write_file(docs / "Report (2).pdf.jorvpart", "left");
    EXPECT_EQ(rec(add(req(kSite + "Report.PDF"))).file_name, "Report (3).pdf");

    // A leftover part file alone does not force numbering.
    ts::write_file(docs / "notes.txt.jorvpart", "left");
    EXPECT_EQ(rec(add(req(kSite + "notes.txt"))).file_name, "notes.txt");

    // Overwrite keeps the name of a file that is there, but not of another download's path.
    auto over = req(kSite + "Report.PDF");
    over.duplicate_action = DuplicateAction::Overwrite;
    EXPECT_EQ(rec(add(over)).file_name, "Report.PDF");
    EXPECT_EQ(rec(add(over)).file_name, "Report (4).pdf");
}

TEST_F(Adds, AfterAllNumbersAHexPrefix) {
    start();
    auto folder = env.downloads / "many";
    fs::create_directories(folder);
    ts::write_file(folder / "f", "x");
    for (int n = 1; n <= 9999; ++n) ts::write_file(folder / ("f (" + std::to_string(n) + ")"), "");
    auto r = req(kSite + "f", "f");
    r.save_dir = folder.string();
    auto name = rec(add(r)).file_name;
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.substr(8), "-f");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 8u);
}

TEST_F(Adds, ConcurrentAddsOfOneNameGetDistinctPaths) {
    start();
    constexpr int kThreads = 8;
    std::vector<std::uint64_t> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { ids[i] = add(req(kSite + "same.iso")); });
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (auto id : ids) names.insert(rec(id).file_name);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(names.contains("same.iso"));
    EXPECT_TRUE(names.contains("same (7).iso"));
}

TEST_F(Adds, DuplicateResumeReturnsTheExistingDownload) {
    start();
    auto first = add(req(kSite + "a.bin"));
    auto again = req(kSite + "a.bin");
    again.duplicate_action = DuplicateAction::Resume;
    EXPECT_EQ(add(again), first);
    EXPECT_EQ(inner().list().size(), 1u);
    again.duplicate_action = DuplicateAction::Rename;
    EXPECT_EQ(rec(add(again)).file_name, "a (1).bin");
    EXPECT_EQ(inner().find_by_url(kSite + "a.bin"), first);
}

TEST_F(Adds, ConnectionsSizeAndOptionalTexts) {
    auto s = env.settings();
    s.max_connections = 6;
    s.server_limits = {{"other.example", 2}, {"127.0.0.1", 99}};
    start_with(s);
    struct Case {
        std::optional<std::uint32_t> asked;
        std::string url;
        std::uint32_t expect;
    };
    const Case cases[] = {
        {std::nullopt, kSite + "c1.bin", 32},  // the matching limit, clamped
        {std::nullopt, "http://elsewhere.test/c2.bin", 6},
        {0, kSite + "c3.bin", 1},
        {64, kSite + "c4.bin", 32},
    };
    for (const auto& c : cases) {
        auto r = req(c.url);
        r.max_connections = c.asked;
        EXPECT_EQ(rec(add(r)).max_connections, c.expect) << c.url;
    }

    auto r = req(kSite + "sized.bin");
    r.size_hint = 0;
    r.page_url = "";
    r.referer = "";
    auto one = rec(add(r));
    EXPECT_FALSE(one.size);
    EXPECT_EQ(one.page_url, "");
    EXPECT_FALSE(one.referer);
    auto ftp = req("ftp://127.0.0.1:9/f.bin");
    ftp.size_hint = 1000;
    auto f = rec(add(ftp));
    EXPECT_FALSE(f.size);
    EXPECT_EQ(f.kind, Kind::Ftp);
}

TEST_F(Adds, VideoPagesAndPlaylistsGetTheirKinds) {
    start();
    const std::pair<std::string, Kind> cases[] = {
        {"https://www.youtube.com/watch?v=abc", Kind::Site}, {"https://vimeo.com/12345678", Kind::Site},
        {"https://www.youtube.com/SomeChannel", Kind::Http}, {"http://127.0.0.1:9/radio.m3u", Kind::Hls},
        {"http://127.0.0.1:9/list.m3u8?t=1", Kind::Hls},     {"http://127.0.0.1:9/manifest.MPD", Kind::Dash},
    };
    for (const auto& [url, kind] : cases) EXPECT_EQ(rec(add(req(url))).kind, kind) << url;
}

// A password left under an id by an add that was never saved is not taken by the next add of that id.
TEST_F(Adds, AnAddWithAUserTakesNoPasswordLeftUnderItsId) {
    start();
    auto first = add(req(kSite + "first.bin"));
    env.secrets->set("download:" + std::to_string(first + 1), "left behind");
    auto named = req(kSite + "named.bin");
    named.user = "ann";
    auto id = add(named);
    ASSERT_EQ(id, first + 1);
    EXPECT_EQ(env.secrets->get("download:" + std::to_string(id)), std::nullopt);
    ASSERT_TRUE(inner().credentials_for(rec(id)));
    EXPECT_EQ(inner().credentials_for(rec(id))->second, std::nullopt);
}

TEST_F(Adds, PasswordsNeverEnterTheRecord) {
    start();
    auto plain = req(kSite + "p.bin");
    plain.user = "ann";
    plain.password = "s3cret";
    auto id = add(plain);
    EXPECT_EQ(rec(id).user, "ann");
    EXPECT_EQ(env.secrets->get("download:" + std::to_string(id)), "s3cret");

    auto in_url = add(req("http://bob:p%40ss@127.0.0.1:9/files/q.bin"));
    auto r = rec(in_url);
    EXPECT_EQ(r.url, kSite + "q.bin");
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(env.secrets->get("download:" + std::to_string(in_url)), "p@ss");
    std::string row;
    m->close();
    m.reset();
    env.with_store([&](Store& st) {
        for (const auto& d : st.load_downloads()) row += jorv::common::json::write(d);
    });
    EXPECT_EQ(row.find("p@ss"), std::string::npos);
    EXPECT_EQ(row.find("p%40ss"), std::string::npos);
    EXPECT_EQ(row.find("s3cret"), std::string::npos);
}

TEST_F(Adds, HeadersThatCouldSplitARequestAreDropped) {
    start();
    auto r = req(kSite + "h.bin");
    r.headers = HeaderMap{{"X-Good", "fine\tvalue"},
                          {"X-Bad", "a\r\nInjected: 1"},
                          {"Bad Name", "v"},
                          {"X-Nul", std::string("a\0b", 3)}};
    r.user_agent = "Agent\nX: y";
    r.referer = "http://127.0.0.1:9/page";
    r.cookies = "a=1\r\n";
    auto d = rec(add(r));
    ASSERT_EQ(d.headers.size(), 1u);
    EXPECT_EQ(d.headers[0].first, "X-Good");
    EXPECT_FALSE(d.user_agent);
    EXPECT_FALSE(d.cookies);
    EXPECT_EQ(d.referer, "http://127.0.0.1:9/page");
}

TEST_F(Adds, RememberDirSavesTheCategoryFolderOnlyWhenItChanges) {
    start();
    auto r = req(kSite + "r.bin");
    r.remember_dir = true;
    r.save_dir = env.downloads.string();
    add(r);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log->all<CoreEvent::SettingsChanged>().empty());
    r.save_dir = (env.downloads / "elsewhere").string();
    add(r);
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(1));
    for (const auto& c : inner().settings().categories) {
        if (c.id == "programs") {
            EXPECT_EQ(c.save_dir, (env.downloads / "elsewhere").string());
        }
    }
}

TEST_F(Adds, CategoryFoldersSwitchedOffSaveIntoTheDownloadFolder) {
    auto s = env.settings();
    s.use_category_folders = false;
    s.default_save_dir = (env.downloads / "all").string();
    start_with(s);
    auto zip = rec(add(req(kSite + "a.zip")));
    EXPECT_EQ(zip.category, "compressed");
    EXPECT_EQ(zip.save_dir, (env.downloads / "all").string());
    auto r = req(kSite + "b.zip");
    r.save_dir = (env.downloads / "chosen").string();
    EXPECT_EQ(rec(add(r)).save_dir, (env.downloads / "chosen").string());  // a folder asked for still wins
}

// The offers' and link lists' adds are the add's own: the same plan puts each where a direct add goes.
TEST_F(Adds, PendingAddsTakeTheAddingPlansFolderAndCategory) {
    auto s = env.settings();
    s.use_category_folders = false;
    s.default_save_dir = (env.downloads / "all").string();
    start_with(s);
    const auto all = (env.downloads / "all").string();
    std::vector<std::pair<std::string, std::uint64_t>> added;
    added.emplace_back("a direct add", add(req(kSite + "direct.zip")));

    auto silent =
        inner().pending().offer(req(kSite + "silent.zip"), PendingSource::Browser, std::nullopt, true);
    ASSERT_TRUE(silent && *silent);
    added.emplace_back("a silent offer", **silent);

    ASSERT_TRUE(inner().pending().offer(req(kSite + "shown.zip"), PendingSource::Browser, "Page", false));
    ASSERT_TRUE(log->wait_count<CoreEvent::ShowFileInfo>(1));
    auto confirmed = inner().pending().confirm_pending(log->all<CoreEvent::ShowFileInfo>()[0].id,
                                                       req(kSite + "shown.zip"));
    ASSERT_TRUE(confirmed);
    added.emplace_back("a confirmed offer", *confirmed);

    AddLinksRequest pick;
    pick.pending_id =
        inner().pending().new_pending_links({{kSite + "link.zip", ""}}, LinksSource::Browser, {});
    pick.urls = {kSite + "link.zip"};
    auto links = inner().pending().add_links(pick);
    ASSERT_TRUE(links && links->size() == 1);
    added.emplace_back("a link of a list", links->front());

    for (const auto& [what, id] : added) {
        SCOPED_TRACE(what);
        auto r = rec(id);
        EXPECT_EQ(r.category, "compressed");
        EXPECT_EQ(r.save_dir, all);
        EXPECT_EQ(r.max_connections, s.max_connections);
    }
}

TEST_F(Adds, AFolderWhoseNameIsNotUtf8SurvivesARestart) {
    // Linux allows any bytes in a folder name. Such a folder used to make the download's row and the
    // settings unreadable: after a restart the download was gone and every setting back to its default.
    start();
    const std::string folder = (env.downloads / "T\xe9l\xe9").string() + "chargements";
    auto r = req(kSite + "r.bin");
    r.remember_dir = true;
    r.save_dir = folder;
    auto id = add(r);
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(1));
    m->close();
    log.reset();
    m.reset();

    m.emplace(env.start());
    auto back = inner().record(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->save_dir, folder);
    EXPECT_EQ(back->file_name, "r.bin");
    bool kept = false;
    for (const auto& c : inner().settings().categories) kept |= c.id == "programs" && c.save_dir == folder;
    EXPECT_TRUE(kept);
}

// ---- offers ---------------------------------------------------------------------------------------

TEST_F(Adds, OffersWaitForTheDialogUnlessSilentOrSwitchedOff) {
    start();
    auto shown = inner().pending().offer(req(kSite + "o.bin"), PendingSource::Browser, "Page", false);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(*shown);
    ASSERT_TRUE(log->wait_count<CoreEvent::ShowFileInfo>(1));
    auto pending = log->all<CoreEvent::ShowFileInfo>()[0].id;
    auto view = inner().pending().get_pending(pending);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->page_title, "Page");
    EXPECT_EQ(view->source, PendingSource::Browser);
    EXPECT_TRUE(inner().list().empty());

    auto silent = inner().pending().offer(req(kSite + "s.bin"), PendingSource::Browser, std::nullopt, true);
    ASSERT_TRUE(silent && *silent);
    EXPECT_NE(rec(**silent).status, DownloadStatus::Stopped);  // started at once

    inner().pending().cancel_pending(pending);
    EXPECT_FALSE(inner().pending().get_pending(pending));

    auto bad =
        inner().pending().offer(req("javascript:alert(1)"), PendingSource::Clipboard, std::nullopt, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "javascript:// addresses cannot be downloaded");
}

TEST_F(Adds, AnOfferIsAddedAtOnceWithTheDialogOff) {
    auto s = env.settings();
    s.show_file_info_dialog = false;
    start_with(s);
    auto id = inner().pending().offer(req(kSite + "c.bin"), PendingSource::Clipboard, std::nullopt, false);
    ASSERT_TRUE(id && *id);
    EXPECT_TRUE(log->all<CoreEvent::ShowFileInfo>().empty());
    EXPECT_NE(rec(**id).status, DownloadStatus::Stopped);
}

TEST_F(Adds, AddressRefreshWithinTenMinutes) {
    start();
    auto target = add(req(kSite + "old.zip"));
    struct Case {
        std::chrono::seconds after;
        std::string name;
        std::optional<std::uint64_t> size_hint;
        std::optional<std::uint64_t> known;
        bool refreshes;
        bool still_armed;
    };
    const Case cases[] = {
        {599s, "new.zip", std::nullopt, std::nullopt, true, false},
        {601s, "new.zip", std::nullopt, std::nullopt, false, false},
        {10s, "new.rar", std::nullopt, std::nullopt, false, true},
        {10s, "new.zip", 1000, 2000, false, true},
        {10s, "new.zip", 2000, 2000, true, false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(inner().records().mutex);
            inner().records().find(target)->record.size = c.known;
        }
        ASSERT_TRUE(inner().address_refresh().ask(target));
        time->advance(c.after);
        auto offered = req(kSite + "fresh/" + c.name);
        offered.size_hint = c.size_hint;
        offered.cookies = "k=v";
        auto answer = inner().pending().offer(offered, PendingSource::Browser, std::nullopt, false);
        ASSERT_TRUE(answer);
        if (c.refreshes) {
            EXPECT_EQ(*answer, target) << c.name;
            auto r = rec(target);
            EXPECT_EQ(r.url, kSite + "fresh/" + c.name);
            EXPECT_EQ(r.cookies, "k=v");
            inner().pause({target});
            ASSERT_TRUE(eventually([&] { return inner().active_count() == 0; }));
        } else {
            EXPECT_FALSE(*answer) << c.name;  // a pending offer instead
        }
        EXPECT_EQ(inner().address_refresh().waiting().has_value(), c.still_armed) << c.name;
        {
            std::lock_guard lock(inner().records().mutex);
            inner().records().find(target)->record.status = DownloadStatus::Stopped;
        }
    }
}

TEST_F(Adds, ConfirmingFillsFromTheOfferAndAnExpiredOfferIsRefused) {
    start();
    auto offered = req(kSite + "conf.bin");
    offered.cookies = "c=1";
    offered.user_agent = "UA";
    offered.user = "u";
    offered.password = "pw";
    offered.headers = HeaderMap{{"X-A", "1"}};
    ASSERT_TRUE(inner().pending().offer(offered, PendingSource::Browser, std::nullopt, false));
    ASSERT_TRUE(log->wait_count<CoreEvent::ShowFileInfo>(1));
    auto pid = log->all<CoreEvent::ShowFileInfo>()[0].id;

    auto confirmed = req(kSite + "conf.bin", "chosen.bin");
    confirmed.user = "other";  // a user of its own: the stored password is not taken
    auto id = inner().pending().confirm_pending(pid, confirmed);
    ASSERT_TRUE(id) << id.error();
    auto r = rec(*id);
    EXPECT_EQ(r.file_name, "chosen.bin");
    EXPECT_EQ(r.cookies, "c=1");
    EXPECT_EQ(r.user_agent, "UA");
    EXPECT_EQ(r.user, "other");
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_FALSE(env.secrets->get("download:" + std::to_string(*id)));

    auto again = inner().pending().confirm_pending(pid, confirmed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "this download offer has expired");

    // Without a user of its own the stored login comes along.
    ASSERT_TRUE(inner().pending().offer(offered, PendingSource::Browser, std::nullopt, false));
    ASSERT_TRUE(log->wait_count<CoreEvent::ShowFileInfo>(2));
    auto pid2 = log->all<CoreEvent::ShowFileInfo>()[1].id;
    auto id2 = inner().pending().confirm_pending(pid2, req(kSite + "conf.bin"));
    ASSERT_TRUE(id2);
    EXPECT_EQ(rec(*id2).user, "u");
    EXPECT_EQ(env.secrets->get("download:" + std::to_string(*id2)), "pw");
}

TEST_F(Adds, UpkeepDropsOffersAfterAnHourAndKeepsTwentyLinkLists) {
    start();
    auto offer = inner().pending().new_pending_from_url("  " + kSite + "u.bin \n", std::nullopt, std::nullopt,
                                                        std::nullopt, PendingSource::Manual);
    ASSERT_TRUE(offer);
    EXPECT_EQ(inner().pending().get_pending(*offer)->url, kSite + "u.bin");
    auto first_list = inner().pending().new_pending_links({}, LinksSource::Batch, {});
    EXPECT_EQ(first_list, *offer + 1);  // one counter for both
    for (int i = 0; i < 20; ++i) inner().pending().new_pending_links({}, LinksSource::Batch, {});
    ASSERT_TRUE(eventually([&] { return !inner().pending().get_pending_links(first_list); }, 5s));
    EXPECT_TRUE(inner().pending().get_pending_links(first_list + 1));
    time->advance(3590s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(inner().pending().get_pending(*offer));
    time->advance(20s);
    EXPECT_TRUE(eventually([&] { return !inner().pending().get_pending(*offer); }, 5s));
}

// ---- link lists -----------------------------------------------------------------------------------

TEST_F(Adds, LinkListsKeepValidAddressesOnceAndCookiesStayOnThePageHost) {
    start();
    AddRequest templ;
    templ.page_url = "http://PAGE.test/index.html";
    templ.cookies = "session=1";
    templ.user_agent = "UA";
    auto id = inner().pending().new_pending_links({{kSite + "a.bin", "A"},
                                                   {kSite + "a.bin", "again"},
                                                   {kSite + "a.bin ", "blank"},
                                                   {"ftp://127.0.0.1:9/f.bin", ""},
                                                   {"file:///etc/passwd", ""}},
                                                  LinksSource::Browser, templ);
    auto list = inner().pending().get_pending_links(id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->links.size(), 3u);
    EXPECT_EQ(list->links[0].text, "A");
    EXPECT_EQ(list->links[0].file_name, "a.bin");
    EXPECT_EQ(list->links[0].ext, "bin");
    EXPECT_EQ(list->links[2].url, "ftp://127.0.0.1:9/f.bin");
    EXPECT_EQ(list->page_url, templ.page_url);

    AddLinksRequest pick;
    pick.pending_id = id;
    pick.urls = {"http://page.test/one.bin", "http://sub.page.test/two.bin", "not an address"};
    auto ids = inner().pending().add_links(pick);
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(rec((*ids)[0]).cookies, "session=1");
    EXPECT_FALSE(rec((*ids)[1]).cookies);
    EXPECT_EQ(rec((*ids)[1]).user_agent, "UA");
    EXPECT_EQ(rec((*ids)[1]).status, DownloadStatus::Stopped);

    auto again = inner().pending().add_links(pick);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "this link list has expired");
}

}  // namespace
