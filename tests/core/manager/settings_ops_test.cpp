// Saving, patching, resetting, exporting and importing the settings through the manager, with the
// passwords kept in the secret store; and the leftover part files of the download folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/engine/limiter.hpp"
#include "tests/core/manager/manager_env.hpp"
#include "tests/support/files.hpp"

using namespace jorv::core;
using namespace jorv::core::testing;
using namespace std::chrono_literals;
namespace ts = jorv::testservers;

using jorv::tests::read_file;

namespace {

// Each test works on a manager of its own, started over freshly seeded settings. Changes go in
// through Inner, and their effects are read back from four places: the returned settings, the
// stored record, the secret store and the event log.
class SettingsOps : public ::testing::Test {
  protected:
    // The settings are seeded before the start, so the manager finds them as its stored record.
    // The events are taken before a test changes anything, which lets the tests count
    // SettingsChanged from zero.
    void SetUp() override {
        env.seed_settings(env.settings());
        manager.emplace(env.start());
        log.emplace(manager->take_events());
        inner = manager->inner();
    }
    // Reads the record straight from the key-value store, past the copy the manager holds in
    // memory, so a test can tell a change that was saved from one that only took effect. A missing
    // record and an unreadable one both give nullopt, and callers that use -> rely on the record
    // being there.
    std::optional<Settings> stored() {
        auto text = inner->store().get_kv("settings");
        if (!text) return std::nullopt;
        auto read = jorv::common::json::read<Settings>(*text);
        if (!read) return std::nullopt;
        return *read;
    }
    // Members are destroyed in reverse order, so inner, log and manager let go before the
    // environment they run in. Keep env first.
    ManagerEnv env;
    std::optional<Manager> manager;
    std::optional<EventLog> log;
    std::shared_ptr<Inner> inner;
};

TEST_F(SettingsOps, SaveMovesPasswordsIntoTheSecretStore) {
    auto s = inner->settings();
    s.proxy.http = ProxyServer{"proxy.test", 3128, "u", "secret1"};
    s.proxy.socks = SocksServer{"socks.test", 1080, "s", "secret2"};
    // The first login has no id and brings a password, so saving must give it an id. The second
    // has an id and an empty password, which stands for "unchanged".
    s.site_logins = {SiteLogin{"", "example.com", "me", "pw"}, SiteLogin{"keep", "other.test", "you", ""}};
    // Planted directly, so that the empty password of the login "keep" has a stored secret to
    // keep.
    env.secrets->set("login:keep", "old");
    auto saved = inner->save_settings(s);
    EXPECT_EQ(env.secrets->get("proxy:http"), "secret1");
    EXPECT_EQ(env.secrets->get("proxy:socks"), "secret2");
    EXPECT_EQ(saved.proxy.http->password, "");
    ASSERT_EQ(saved.site_logins.size(), 2u);
    // Copied, because this login is erased from saved below and its id is still needed to look up
    // the dropped secret.
    const auto new_id = saved.site_logins[0].id;
    EXPECT_FALSE(new_id.empty());
    EXPECT_EQ(env.secrets->get("login:" + new_id), "pw");
    EXPECT_EQ(env.secrets->get("login:keep"), "old");
    EXPECT_EQ(stored()->proxy.http->password, "");
    EXPECT_EQ(stored()->site_logins[0].password, "");
    // The event carries settings too, so it is checked for the password just like the returned and
    // the stored record.
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(1));
    EXPECT_EQ(log->all<CoreEvent::SettingsChanged>()[0].settings->proxy.http->password, "");

    // An empty incoming password keeps the stored one; a login left out loses its secret.
    saved.site_logins.erase(saved.site_logins.begin());
    // The passwords in saved are all empty by now, since the first save handed them back that way.
    // Writing them through as they stand would wipe the proxy secrets.
    inner->save_settings(saved);
    EXPECT_EQ(env.secrets->get("proxy:http"), "secret1");
    EXPECT_FALSE(env.secrets->get("login:" + new_id));
    EXPECT_EQ(env.secrets->get("login:keep"), "old");

    // A reset drops every login secret and keeps the proxy secrets.
    inner->save_settings(Settings::default_settings());
    EXPECT_FALSE(env.secrets->get("login:keep"));
    EXPECT_EQ(env.secrets->get("proxy:http"), "secret1");
}

// Follows the limiter through a save that sets a limit, a save that changes nothing and a save
// that turns the limit off.
TEST_F(SettingsOps, SpeedLimitReachesTheLimiterOnlyWhenItChanges) {
    auto s = inner->settings();
    s.speed_limit_enabled = true;
    // An enabled limit of 0 must not reach the limiter as 0, because that is the rate it gets when
    // the limit is off. It is raised to 1024 instead.
    s.speed_limit = 0;
    inner->save_settings(s);
    EXPECT_EQ(inner->limiter().rate(), 1024u);
    // The rate would read 1024 even if the limiter were set again to the same value. The
    // generation shows whether it was touched at all.
    auto generation = inner->limiter().generation();
    inner->save_settings(inner->settings());
    EXPECT_EQ(inner->limiter().generation(), generation);
    s.speed_limit_enabled = false;
    inner->save_settings(s);
    EXPECT_EQ(inner->limiter().rate(), 0u);
}

// A patch replaces entries of ui one at a time but does not merge inside an entry, and a patch
// that fails to read is refused as a whole.
TEST_F(SettingsOps, PatchMergesUiEntryByEntry) {
    ASSERT_TRUE(inner->patch_settings({{"ui", {{"a", 1}, {"b", {{"x", 1}}}}}}));
    // The merge goes one level deep: "a" is not named and stays 1, while "b" is replaced whole, so
    // its {"x": 1} is gone and {"y": 2} remains. A null is kept as the value of "c" and does not
    // delete it. The unknown key is passed over without an error.
    auto r = inner->patch_settings(
        {{"ui", {{"b", {{"y", 2}}}, {"c", nullptr}}}, {"theme", "dark"}, {"unknown", 5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->ui, (nlohmann::json{{"a", 1}, {"b", {{"y", 2}}}, {"c", nullptr}}));
    EXPECT_EQ(r->theme, "dark");
    EXPECT_EQ(stored()->theme, "dark");

    // The patch names the mode alone, and the bypass list still comes back filled: a field left
    // out of a nested object does not turn empty.
    auto proxy = inner->patch_settings({{"proxy", {{"mode", "manual"}}}});
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->proxy.bypass, "localhost, 127.0.0.1, ::1");

    // JSON null counts as a non-object here as well, so it is refused and not taken for an empty
    // patch.
    const nlohmann::json not_objects[] = {nlohmann::json::array(), "text", 3, nullptr};
    for (const auto& p : not_objects)
        EXPECT_EQ(inner->patch_settings(p).error(), "settings patch must be an object");
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(3));  // the three patches that worked
    // Taken once the three events have arrived, as the base for the count after the refused
    // patches.
    auto events = log->all<CoreEvent::SettingsChanged>().size();
    // In the words of the argument readers.
    const std::pair<nlohmann::json, const char*> bad_patches[] = {
        {{{"ui", 3}}, "invalid settings: invalid type: integer `3`, expected a map"},
        {{{"theme", nullptr}}, "invalid settings: invalid type: null, expected a string"},
        {{{"maxConnections", "many"}}, "invalid settings: invalid type: string \"many\", expected u32"},
    };
    // One wrong type for a map, one for a string and one for a number. The message names both what
    // was found and what was expected, so a change of wording in the readers shows up here.
    for (const auto& [bad, text] : bad_patches) {
        auto e = inner->patch_settings(bad);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), text);
    }
    EXPECT_EQ(inner->settings().theme, "dark");
    // The change of a patch that works comes next, with nothing of the refused ones before it.
    ASSERT_TRUE(inner->patch_settings({{"theme", "light"}}));
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(events + 1));
    auto changes = log->all<CoreEvent::SettingsChanged>();
    EXPECT_EQ(changes.size(), events + 1);
    EXPECT_EQ(changes.back().settings->theme, "light");
}

// A toggle from the tray and patches from a page at the same moment: neither undoes the other.
TEST_F(SettingsOps, ChangesMadeAtOnceAreAllKept) {
    // The toggles and the patches touch different fields of one record. If either side read the
    // settings, changed them and wrote them back without excluding the other, it would put back an
    // old value of the other's field.
    const bool was = inner->settings().speed_limit_enabled;
    // Must stay even, so that the toggles cancel out and the flag ends where it began; a single
    // lost toggle leaves it flipped. It must also stay within the 1000 entries that ui may hold,
    // as each patch adds a key.
    constexpr int kRounds = 200;
    std::thread toggles([&] {
        for (int i = 0; i < kRounds; ++i)
            inner->update_settings([](Settings& s) { s.speed_limit_enabled = !s.speed_limit_enabled; });
    });
    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(inner->patch_settings({{"ui", {{"n" + std::to_string(i), i}}}}));
    // The final state is compared only after the toggling thread has finished.
    toggles.join();
    EXPECT_EQ(inner->settings().speed_limit_enabled, was);
    EXPECT_EQ(stored()->speed_limit_enabled, was);
    auto ui = inner->settings().ui;
    // Each round wrote a key of its own, so a missing key names the patch that was overwritten.
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(ui.contains("n" + std::to_string(i))) << i;
}

// Takes one login through export, reset and import, then tries a file with a single setting, a
// missing file, malformed files and a target that cannot be written.
TEST_F(SettingsOps, ExportAndImportFiles) {
    auto s = inner->settings();
    s.theme = "dark";
    s.site_logins = {SiteLogin{"L1", "example.com", "me", "pw"}};
    inner->save_settings(s);
    auto file = (env.dir.path() / "settings.json").string();
    // Readable by the user only, whether new or written over a file that others could read.
    namespace fs = std::filesystem;
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    // The mask leaves the nine read, write and execute bits, so other mode bits cannot upset the
    // comparison.
    auto mode = [&] { return fs::status(file).permissions() & fs::perms::all; };
    ASSERT_TRUE(inner->export_settings(file));
    EXPECT_EQ(mode(), owner_only);
    // Opens the exported file to group and others (0644), so the second export has to narrow the
    // mode of a file that already exists and not just create one with the right mode.
    fs::permissions(file, owner_only | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(inner->export_settings(file));
    EXPECT_EQ(mode(), owner_only);
    auto text = read_file(file);
    // The export is indented by two spaces, not written on one line.
    EXPECT_TRUE(text.starts_with("{\n  \""));
    // The search includes the quotes, so it matches the password as a whole JSON string and not
    // two letters inside some other word.
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    // The reset drops the secret of L1, and the next line puts it back. The exported file holds no
    // password, so the import meets an empty one for L1 and must keep what the store has.
    inner->save_settings(Settings::default_settings());
    env.secrets->set("login:L1", "pw");
    auto imported = inner->import_settings(file);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->theme, "dark");
    EXPECT_EQ(env.secrets->get("login:L1"), "pw");

    // An import replaces the settings, where a patch would merge into them. This file names the
    // theme alone, so the logins come back empty and the secret of L1 goes with them.
    ts::write_file(env.dir.path() / "theme.json", "{\"theme\": \"light\"}");
    auto only_theme = inner->import_settings((env.dir.path() / "theme.json").string());
    ASSERT_TRUE(only_theme);
    EXPECT_EQ(only_theme->theme, "light");
    EXPECT_TRUE(only_theme->site_logins.empty());
    EXPECT_FALSE(env.secrets->get("login:L1"));

    auto missing = inner->import_settings((env.dir.path() / "nope.json").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("No such file or directory")) << missing.error();
    // An empty file, text after the end of the object, and a key given twice. The last one would
    // pass a parser that simply lets the later value win.
    for (const char* bad : {"", "{} x", "{\"theme\": \"a\", \"theme\": \"b\"}"}) {
        ts::write_file(env.dir.path() / "bad.json", bad);
        auto e = inner->import_settings((env.dir.path() / "bad.json").string());
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().starts_with("not a Jorv settings file: ")) << e.error();
        EXPECT_NE(e.error().find(" line "), std::string::npos) << e.error();
    }
    // The export does not create missing folders on the way to its target.
    EXPECT_FALSE(inner->export_settings((env.dir.path() / "no" / "such" / "dir.json").string()));
}

// The windows' ui bag is bounded in entries and in bytes, whichever way it comes: a patch (counted with the
// entries it is merged into), a whole record, a file. A refusal says why and changes nothing.
TEST_F(SettingsOps, TheUiBagIsBoundedInEntriesAndBytes) {
    // Builds n entries named from k<from> on, so entries(2, 999) gives k999 and k1000, which do
    // not collide with the k0 to k998 of entries(999).
    auto entries = [](std::size_t n, std::size_t from = 0) {
        auto ui = nlohmann::json::object();
        for (std::size_t i = from; i < from + n; ++i) ui["k" + std::to_string(i)] = i;
        return ui;
    };
    auto refusal = [](const std::expected<Settings, std::string>& r) { return r ? "saved" : r.error(); };
    ASSERT_TRUE(inner->patch_settings({{"ui", entries(999)}}));
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(1));
    // The full settings before the refusals, compared as a whole afterwards to show that no
    // refused change left a part behind.
    const auto before = inner->settings();
    const std::string too_many = "invalid settings: ui holds 1001 entries, more than 1000";
    const std::string big(settings::kUiBytes, 'x');
    // The 9 bytes are what the new entry adds around its text: a comma, "big" with its quotes (5),
    // a colon and the two quotes of the value. The comma is there because the bag already holds
    // entries.
    const std::string too_large =
        "invalid settings: ui takes " +
        std::to_string(jorv::common::json::write(before.ui).size() + big.size() + 9) +
        " bytes, more than 262144";
    // The patch itself is small; it is refused because 999 stored entries and 2 new ones make
    // 1001.
    EXPECT_EQ(refusal(inner->patch_settings({{"ui", entries(2, 999)}})), too_many);
    EXPECT_EQ(refusal(inner->patch_settings({{"ui", {{"big", big}}}})), too_large);
    // A whole record replaces the bag, so here all 1001 entries have to be in the record itself.
    auto whole = before;
    whole.ui = entries(1001);
    EXPECT_EQ(refusal(inner->accept_settings(whole)), too_many);
    whole.ui = before.ui;
    whole.ui["big"] = big;
    EXPECT_EQ(refusal(inner->accept_settings(whole)), too_large);
    const auto file = env.dir.path() / "big.json";
    ts::write_file(file, jorv::common::json::write(whole));
    EXPECT_EQ(refusal(inner->import_settings(file.string())), too_large);
    EXPECT_EQ(inner->settings(), before);
    EXPECT_EQ(stored()->ui, before.ui);

    // Up to the bound is kept; the refusals sent no change.
    ASSERT_TRUE(inner->patch_settings({{"ui", entries(1, 999)}}));
    ASSERT_TRUE(log->wait_count<CoreEvent::SettingsChanged>(2));
    EXPECT_EQ(log->all<CoreEvent::SettingsChanged>().size(), 2u);
    // 999 entries and one more make exactly 1000, so the bound itself is still allowed.
    EXPECT_EQ(inner->settings().ui.size(), 1000u);
}

// A bag past the bound that an older version stored is dropped at start; the other settings stay.
TEST(SettingsStart, AStoredUiBagPastTheBoundIsDropped) {
    // Does without the fixture, because the oversized bag has to be in the store before the
    // manager starts.
    ManagerEnv env;
    auto s = env.settings();
    s.theme = "dark";
    // The text alone is as long as the bound, so its key and quotes take the bag past it.
    s.ui["big"] = std::string(settings::kUiBytes, 'x');
    env.seed_settings(s);
    auto manager = env.start();
    EXPECT_EQ(manager.inner()->settings().theme, "dark");
    // The bag is emptied as a whole; it is not trimmed down to the bound.
    EXPECT_EQ(manager.inner()->settings().ui, nlohmann::json::object());
}

TEST_F(SettingsOps, UiLanguagePushesOncePerChange) {
    // Counted from here, so pushes made during the start do not matter.
    auto pushes = env.relay->pushes.load();
    inner->set_ui_language("de");
    inner->set_ui_language("de");
    EXPECT_EQ(env.relay->pushes.load(), pushes + 1);
    inner->set_ui_language("fr");
    EXPECT_EQ(env.relay->pushes.load(), pushes + 2);
}

// Lays out owned parts, leftovers and symbolic links in the download folder, then checks which are
// listed and which of the requested paths are really deleted.
TEST(LeftoverParts, ListsOnlyUnownedAndDeletesOnlyFreshEntries) {
    ManagerEnv env;
    env.seed_settings(env.settings());
    const auto& dl = env.downloads;
    // A completed download without a temp_path set here: the part file beside its finished file
    // counts as a leftover.
    auto done = env.download(1, "http://127.0.0.1:1/done.bin", "done.bin");
    done.status = DownloadStatus::Completed;
    env.seed(done);
    auto stopped = env.download(2, "http://127.0.0.1:1/stop.bin", "stop.bin");
    // A download that is not completed owns the part it records, so that file is neither listed
    // nor deleted.
    stopped.temp_path = (dl / "stop.bin.jorvpart").string();
    env.seed(stopped);
    auto media = env.download(3, "http://127.0.0.1:1/v.m3u8", "video.mp4");
    media.status = DownloadStatus::Completed;
    // This download is completed as well, but it records its work folder as temp_path, and the
    // folder stays off the list.
    media.temp_path = (dl / "sub" / "work.jorvpart.d").string();
    env.seed(media);
    ts::write_file(dl / "done.bin.jorvpart", std::string(300, 'a'));
    ts::write_file(dl / "stop.bin.jorvpart", std::string(200, 'b'));
    ts::write_file(dl / "orphan.iso.jorvpart", std::string(300, 'c'));
    ts::write_file(dl / "sub" / "work.jorvpart.d" / "seg1", std::string(50, 'd'));
    // The data lies one folder deeper, so the 500 bytes show that the size of a part folder is
    // summed through its subfolders.
    ts::write_file(dl / "old.jorvpart.d" / "a" / "seg", std::string(500, 'e'));
    ts::write_file(env.dir.path() / "outside" / "keep.bin", "keep");
    // Both links have the names of parts but lead outside the download folder. Following them
    // would offer, and then delete, files that are no parts.
    fs::create_directory_symlink(env.dir.path() / "outside", dl / "link.jorvpart.d");
    fs::create_symlink(env.dir.path() / "outside" / "keep.bin", dl / "file.jorvpart");

    auto m = env.start();
    auto found = m.inner()->find_orphan_parts();
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& f : found) got.emplace_back(fs::path(f.path).filename().string(), f.size);
    // The largest comes first; the two of 300 bytes follow in order of their names.
    const std::vector<std::pair<std::string, std::uint64_t>> want{
        {"old.jorvpart.d", 500}, {"done.bin.jorvpart", 300}, {"orphan.iso.jorvpart", 300}};
    EXPECT_EQ(got, want);

    // The caller's list is not taken at its word. Of the five paths, two are removed: orphan.iso's
    // part and the old folder. The owned part, the link and the file outside stay.
    auto n = m.inner()->delete_orphan_parts(
        {(dl / "orphan.iso.jorvpart").string(), (dl / "stop.bin.jorvpart").string(),
         (dl / "link.jorvpart.d").string(), (dl / "old.jorvpart.d").string(),
         (env.dir.path() / "outside" / "keep.bin").string()});
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(fs::exists(dl / "orphan.iso.jorvpart"));
    EXPECT_FALSE(fs::exists(dl / "old.jorvpart.d"));
    EXPECT_TRUE(fs::exists(dl / "stop.bin.jorvpart"));
    // This one could have been deleted but was not asked for, so it stays.
    EXPECT_TRUE(fs::exists(dl / "done.bin.jorvpart"));
    EXPECT_EQ(read_file(env.dir.path() / "outside" / "keep.bin"), "keep");
    EXPECT_TRUE(fs::is_symlink(dl / "link.jorvpart.d"));
}

TEST(LeftoverParts, ARunningDownloadOwnsItsPartEvenWhenCompletedBefore) {
    ManagerEnv env;
    env.seed_settings(env.settings());
    jorv::tests::Sandbox root;
    // At 100k a second, 3,000,000 bytes take about half a minute, so the download is still running
    // while the checks are made.
    std::string data(3'000'000, 'z');
    ts::write_file(root.path() / "again.bin", data);
    ts::Nginx web({.root = root.path(), .server_extra = "limit_rate 100k;"});
    env.seed(env.download(1, web.url("/again.bin"), "again.bin"));
    auto m = env.start();
    m.inner()->start({1});
    // The part has to exist first, or the empty list below would prove nothing.
    ASSERT_TRUE(eventually([&] { return fs::exists(env.downloads / "again.bin.jorvpart"); }));
    EXPECT_TRUE(m.inner()->find_orphan_parts().empty());
    EXPECT_EQ(m.inner()->delete_orphan_parts({(env.downloads / "again.bin.jorvpart").string()}), 0u);
    EXPECT_TRUE(fs::exists(env.downloads / "again.bin.jorvpart"));
}

}  // namespace
