// Desktop entries the program writes: the autostart entry and the "jorv:" link handler, checked by having
// GIO launch them the way the desktop would.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop_entry.hpp"
#include "app/login_item.hpp"
#include "app/url_handler.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait.hpp"

namespace jorv::app {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as empty text, which the callers rely on for files not yet
// written.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own home, configuration and data folders through the environment, so the
// real desktop settings are neither read nor changed. The program to be launched is a small script
// that records its arguments, which shows what survived the quoting in the entry.
class DesktopFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = box_.path();
        fs::create_directories(root_ / "home");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root_ / "sysconfig").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        // A program whose path needs every kind of quoting; it records its arguments NUL-separated.
        program_ = root_ / "bin dir" / "jo\"rv $x \\`y`";
        fs::create_directories(program_.parent_path());
        record_ = root_ / "args";
        // The arguments go to a .tmp file that is then renamed, because wait_for_args takes the
        // record's existence as proof that it is complete.
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << record_.string() << ".tmp'\nmv '"
                                << record_.string() << ".tmp' '" << record_.string() << "'\n";
        // The script must be executable, or the launch would fail for a reason that has nothing to
        // do with the entry.
        fs::permissions(program_, fs::perms::owner_all);
    }

    // Each argument ends with a NUL, so "--background" and its NUL give one item. A launch without
    // arguments still prints one NUL and gives one empty string, while no launch within 5 s gives
    // an empty list. The record is not removed, so a second launch in the same test could be
    // answered with the first one's arguments.
    std::vector<std::string> wait_for_args() {
        jorv::tests::eventually([&] { return fs::exists(record_); }, std::chrono::seconds(5));
        std::vector<std::string> out;
        std::string text = read_all(record_), item;
        for (char c : text) {
            if (c)
                item += c;
            else
                out.push_back(std::exchange(item, {}));
        }
        return out;
    }

    void launch(const fs::path& entry, const char* uri) {
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
        ASSERT_NE(info, nullptr) << read_all(entry);
        // The list only borrows the string, so g_list_free below releases the nodes and leaves uri
        // alone. Without a uri the list is null, which GIO takes as empty.
        GList* uris = uri ? g_list_append(nullptr, const_cast<char*>(uri)) : nullptr;
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error))
            << (error ? error->message : "");
        if (error) g_error_free(error);
        g_list_free(uris);
        g_object_unref(info);
    }

    jorv::tests::Sandbox box_;
    fs::path root_, program_, record_;
};

TEST_F(DesktopFiles, AutostartEntryStartsTheProgramInTheBackground) {
    fs::path file = login_item::autostart_file();
    EXPECT_EQ(file, root_ / "config" / "autostart" / "com.jorv.app.desktop");
    auto r = login_item::apply_at(file, program_);
    ASSERT_TRUE(r.has_value()) << r.error();
    // True means the entry was written; the second call at the end returns false, as one is there
    // already, even though it names another program.
    EXPECT_TRUE(*r);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100644 compares as 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    launch(file, nullptr);
    EXPECT_EQ(wait_for_args(), (std::vector<std::string>{"--background"}));
    // A second start finds it in place and leaves it.
    EXPECT_EQ(login_item::apply_at(file, root_ / "elsewhere"), false);
}

TEST_F(DesktopFiles, AnEntryTheUserDisabledIsKept) {
    fs::path file = login_item::autostart_file();
    // An entry can be switched off by either key. Both texts name an old program path, so an
    // apply() that refreshed the command would be noticed as well.
    for (std::string disabled :
         {"[Desktop Entry]\nType=Application\nExec=/old/jorv --background\nHidden=true\n",
          "[Desktop Entry]\nType=Application\nExec=/old/jorv\n"
          "X-GNOME-Autostart-enabled=false\n"}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << disabled;
        login_item::apply();
        // Compared as a whole, so even a rewrite that kept the entry disabled would fail.
        EXPECT_EQ(read_all(file), disabled);
    }
    // With the disabled entry gone, apply() must write an enabled one. This shows that the loop
    // above passed because of the user's choice and not because apply() does nothing here.
    fs::remove(file);
    login_item::apply();  // the test program itself
    EXPECT_EQ(desktop_entry::read_key(file, "X-GNOME-Autostart-enabled"), "true");
}

TEST_F(DesktopFiles, JorvLinksAreHandedToTheProgram) {
    fs::path file = url_handler::handler_file();
    EXPECT_EQ(file, root_ / "data" / "applications" / "com.jorv.app.desktop");
    auto r = url_handler::register_handler(file, program_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(desktop_entry::read_key(file, "MimeType"), "x-scheme-handler/jorv;");

    // What the desktop does with a jorv: link: GIO picks the default handler of the scheme and starts it.
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("jorv");
    ASSERT_NE(handler, nullptr);
    EXPECT_STREQ(g_app_info_get_id(handler), "com.jorv.app.desktop");
    g_object_unref(handler);
    // The address inside is percent-encoded, and the program must receive the link exactly so:
    // decoding it on the way would change the recorded argument.
    const char* link = "jorv://add?url=https%3A%2F%2F127.0.0.1%2Fa.zip";
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_default_for_uri(link, nullptr, &error)) << (error ? error->message : "");
    EXPECT_EQ(wait_for_args(), (std::vector<std::string>{link}));

    // Registering again with nothing changed keeps the file as it is.
    auto before = fs::last_write_time(file);
    ASSERT_TRUE(url_handler::register_handler(file, program_).has_value());
    // The time of the last write shows a rewrite even where the contents would be the same.
    EXPECT_EQ(fs::last_write_time(file), before);
}

// The default handler as the desktop finds it in its mimeapps.list files.
TEST_F(DesktopFiles, TheDefaultHandlerFollowsTheDesktopsLists) {
    auto apps = root_ / "data" / "applications";
    // Only these two entries are installed; gone.desktop in the cases below is named in lists but
    // has no file.
    for (const char* id : {"a.desktop", "b.desktop"}) {
        fs::create_directories(apps);
        std::ofstream(apps / id) << "[Desktop Entry]\nType=Application\nName=x\nExec=true\n";
    }
    // Besides the default under test, the list names b.desktop as an added association and as the
    // default for text/plain. A reader that mixed up sections or types would answer b.desktop
    // where a.desktop or nothing is expected.
    auto list = [](const std::string& ids) {
        return "[Added Associations]\nx-scheme-handler/jorv=b.desktop;\n[Default Applications]\n"
               "x-scheme-handler/jorv=" +
               ids + "\ntext/plain=b.desktop;\n";
    };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path under root_, text
        const char* desktop;
        std::optional<std::string> expected;
    };
    // Each case places its lists so that a wrong order of reading gives a different answer. With
    // "X-Cinnamon:GNOME", for example, gnome-mimeapps.list is found through the second name in
    // lower case, and its b.desktop wins over the a.desktop of the plain list.
    const std::vector<Case> cases = {
        {"no list", {}, nullptr, std::nullopt},
        {"the user's list", {{"config/mimeapps.list", list("a.desktop;")}}, nullptr, "a.desktop"},
        {"the user's list before the system's",
         {{"config/mimeapps.list", list("a.desktop;")}, {"sysconfig/mimeapps.list", list("b.desktop;")}},
         nullptr,
         "a.desktop"},
        {"the desktop's own list first, in any case",
         {{"config/mimeapps.list", list("a.desktop;")}, {"config/gnome-mimeapps.list", list("b.desktop")}},
         "X-Cinnamon:GNOME",
         "b.desktop"},
        {"another desktop's list is not read",
         {{"config/mimeapps.list", list("a.desktop;")}, {"config/kde-mimeapps.list", list("b.desktop")}},
         "GNOME",
         "a.desktop"},
        {"the first installed entry",
         {{"config/mimeapps.list", list("gone.desktop;a.desktop;")}},
         nullptr,
         "a.desktop"},
        {"a list with none installed gives way to the next",
         {{"config/mimeapps.list", list("gone.desktop;")},
          {"data/applications/mimeapps.list", list("b.desktop;")}},
         nullptr,
         "b.desktop"},
        {"associations are not defaults", {{"config/mimeapps.list", list("")}}, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Lists of the case before must go, or they would answer for this one. Under data only the
        // list is removed, as the installed entries live in the same folder.
        for (const char* dir : {"config", "sysconfig"}) fs::remove_all(root_ / dir);
        fs::remove(apps / "mimeapps.list");
        for (const auto& [path, text] : c.files) {
            fs::create_directories((root_ / path).parent_path());
            std::ofstream(root_ / path) << text;
        }
        if (c.desktop)
            ::setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        else
            ::unsetenv("XDG_CURRENT_DESKTOP");
        EXPECT_EQ(url_handler::default_handler("x-scheme-handler/jorv"), c.expected) << c.what;
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

// xdg-mime runs only when something is to be changed: a new entry, or another program made the handler.
TEST_F(DesktopFiles, TheHandlerIsSetOnlyWhenItIsNotOurs) {
    auto bin = root_ / "bin";
    auto calls = root_ / "xdg-mime-calls";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\necho \"$*\" >> '" << calls.string()
                                    << "'\nexec /usr/bin/xdg-mime \"$@\"\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);
    // Copied into a string before the variable is changed, since setenv may invalidate what getenv
    // returned. The copy also restores the PATH at the end.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // One line per call makes the number of line breaks the number of calls, and no record at all
    // counts as 0.
    auto count = [&] {
        std::string text = read_all(calls);
        return std::count(text.begin(), text.end(), '\n');
    };

    fs::path file = url_handler::handler_file();
    ASSERT_TRUE(url_handler::register_handler(file, program_).has_value());
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(url_handler::default_handler("x-scheme-handler/jorv"), "com.jorv.app.desktop");
    ASSERT_TRUE(url_handler::register_handler(file, program_).has_value());
    // The entry and the default are both as wanted by now, so the count stays at 1.
    EXPECT_EQ(count(), 1);

    // The user gave jorv: links to another program: the next start takes them back.
    auto apps = root_ / "data" / "applications";
    // The other program needs an installed entry, because a default without one is passed over and
    // would not count as the user's choice.
    std::ofstream(apps / "other.desktop") << "[Desktop Entry]\nType=Application\nName=x\nExec=true\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/jorv=other.desktop;\n";
    ASSERT_TRUE(url_handler::register_handler(file, program_).has_value());
    // The entry file itself has not changed, so this second call comes from the changed default
    // alone.
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(url_handler::default_handler("x-scheme-handler/jorv"), "com.jorv.app.desktop");
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace jorv::app
