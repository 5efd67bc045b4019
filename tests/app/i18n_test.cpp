// The shell's translation: language tags, the setting's resolution, lookups and placeholder filling.
#include "app/i18n.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace jorv::app::i18n {
namespace {

namespace fs = std::filesystem;

TEST(I18n, LanguageTagsGiveTheCodeInForce) {
    struct Case {
        std::string tag;
        std::string in_force;
    };
    for (const auto& c : std::vector<Case>{{"de-AT", "de"},
                                           {" DE_at\n", "de"},
                                           {"de", "de"},
                                           {"pt-BR", "pt"},
                                           {"zh_Hans_CN", "zh"},
                                           {"it-IT", "en"},
                                           {"", "en"},
                                           {"Deutsch", "en"},
                                           {"system", "en"},
                                           {"en-GB", "en"}}) {
        EXPECT_EQ(set_language(c.tag), c.in_force) << c.tag;
        EXPECT_EQ(current(), c.in_force) << c.tag;
    }
    EXPECT_EQ(supported("EN-us"), "en");
    EXPECT_EQ(supported("ja"), "ja");
    EXPECT_EQ(supported("it"), std::nullopt);
    EXPECT_EQ(supported("deu"), std::nullopt);
    set_language("en");
}

TEST(I18n, TheSettingWinsElseTheFirstPreferredLanguageThatHasACode) {
    using V = std::vector<std::string>;
    EXPECT_EQ(resolve_language("system", V{"it-IT", "fr-FR"}), "fr");
    EXPECT_EQ(resolve_language("system", V{"en-US", "fr-FR"}), "en");
    EXPECT_EQ(resolve_language("system", V{"it-IT"}), "en");
    EXPECT_EQ(resolve_language("system", V{}), "en");
    EXPECT_EQ(resolve_language("ja", V{"fr"}), "ja");
    EXPECT_EQ(resolve_language("pt_BR", V{"fr"}), "pt");
}

TEST(I18n, SystemLanguagesComeFromTheLocaleVariables) {
    ::setenv("LANGUAGE", "it:fr_FR", 1);
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    ::setenv("LANG", "es_ES.UTF-8", 1);
    EXPECT_EQ(system_languages(), (std::vector<std::string>{"it", "fr_FR", "de_DE.UTF-8"}));
    EXPECT_EQ(resolve_language("system"), "fr");
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_MESSAGES");
    EXPECT_EQ(resolve_language("system"), "es");
    ::setenv("LANG", "C.UTF-8", 1);
    EXPECT_EQ(resolve_language("system"), "en");
}

// The web views get the locale list as tags, led by the one the shell chose for "system": a page that takes
// "system" from the first tag alone shows the menus' language.
TEST(I18n, WebViewsAreToldTheShellsChoiceFirst) {
    using V = std::vector<std::string>;
    struct Case {
        V preferred;
        V web;
    };
    for (const auto& c : std::vector<Case>{
             {{"ja", "C.UTF-8"}, {"ja"}},
             {{"it", "fr_FR", "de_DE.UTF-8"}, {"fr-FR", "it", "de-DE"}},
             {{"sr_RS@latin", "de_AT.ISO-8859-1"}, {"de-AT", "sr-RS"}},
             {{"it_IT.UTF-8"}, {"en", "it-IT"}},
             {{"en_GB.UTF-8", "fr"}, {"en-GB", "fr"}},
             {{"C.UTF-8"}, {"en"}},
             {{"POSIX"}, {"en"}},
             {{}, {"en"}},
             {{"de", "de_DE.UTF-8", "DE"}, {"de", "de-DE"}},
         }) {
        auto web = web_languages(c.preferred);
        EXPECT_EQ(web, c.web) << ::testing::PrintToString(c.preferred);
        // The page keeps the part before the first "-" of the first tag.
        EXPECT_EQ(resolve_language("system", {web.front()}), resolve_language("system", c.preferred));
    }
}

TEST(I18n, FillingIsOnePassPerPairInOrder) {
    struct Case {
        std::string text;
        std::string expected;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    auto run = [](const Case& c) {
        // fill takes a braced list; build the same from the table's pairs two at most.
        if (c.pairs.empty()) return fill(c.text, {});
        if (c.pairs.size() == 1) return fill(c.text, {{c.pairs[0].first, c.pairs[0].second}});
        return fill(c.text, {{c.pairs[0].first, c.pairs[0].second}, {c.pairs[1].first, c.pairs[1].second}});
    };
    for (const auto& c : std::vector<Case>{
             {"Download failed: {name}", "Download failed: a.zip", {{"name", "a.zip"}}},
             {"{n}/{n}", "3/3", {{"n", "3"}}},
             {"no pairs {x}", "no pairs {x}", {}},
             {"{missing} stays", "{missing} stays", {{"name", "v"}}},
             // A value holding its own placeholder is not filled again by its own pair...
             {"<{name}>", "<{name}!>", {{"name", "{name}!"}}},
             // ...but a later pair does see what an earlier one put there; an earlier one never sees a later.
             {"{a}", "[B]", {{"a", "[{b}]"}, {"b", "B"}}},
             {"{b}", "{a}", {{"a", "A"}, {"b", "{a}"}}},
         })
        EXPECT_EQ(run(c), c.expected) << c.text;
}

TEST(I18n, TranslationsComeFromTheLanguagesTable) {
    jorv::tests::Sandbox box;
    const fs::path& dir = box.path();
    std::ofstream(dir / "de.json")
        << R"j({"About Jorv": "Über Jorv", "Empty": "", "Jorv — {n} active download(s)": "Jorv — {n} aktive Downloads"})j";
    std::ofstream(dir / "fr.json") << R"({"About Jorv": 5})";
    use_table_folder(dir);

    set_language("de");
    EXPECT_EQ(tr("About Jorv"), "Über Jorv");
    EXPECT_EQ(tr("about jorv"), "about jorv");
    EXPECT_EQ(tr("Empty"), "Empty");
    EXPECT_EQ(fill(tr("Jorv — {n} active download(s)"), {{"n", "3"}}), "Jorv — 3 aktive Downloads");
    // A table that is not an object of texts means English for that language.
    set_language("fr");
    EXPECT_EQ(tr("About Jorv"), "About Jorv");
    // A language without a file in the folder uses its embedded table.
    set_language("es");
    EXPECT_NE(tr("About Jorv"), "About Jorv");
    std::string tip = fill(tr("Jorv — {n} active download(s)"), {{"n", "3"}});
    EXPECT_NE(tip, "Jorv — 3 active download(s)");
    EXPECT_NE(tip.find('3'), std::string::npos) << tip;
    set_language("en");
    EXPECT_EQ(tr("About Jorv"), "About Jorv");
    set_language("de");
    EXPECT_EQ(tr("About Jorv"), "Über Jorv");
    set_language("en");
}

}  // namespace
}  // namespace jorv::app::i18n
