// The engine's texts: every key is in every translation table, and a text's English is its key filled in.
#include "core/texts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

using namespace jorv::core;

namespace {

// Capture group 1 is the name without its braces, so "{n}: {error}" gives {"error", "n"}. A set
// drops order and repeats: a translation may move or repeat a placeholder, but one that is
// missing, added or misspelt makes the sets differ.
std::set<std::string> placeholders(const std::string& text) {
    static const std::regex name(R"(\{(\w+)\})");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

}  // namespace

// SCOPED_TRACE puts the language and the key into the failure message. A failed ASSERT ends the
// whole test, so one missing table or key hides problems in the languages after it, while a failed
// EXPECT lets the loop go on.
TEST(EngineTexts, EveryKeyIsTranslatedInEveryTable) {
    for (const char* code : {"hi", "ne", "es", "fr", "de", "pt", "ru", "zh", "ja"}) {
        SCOPED_TRACE(code);
        std::ifstream in(std::string(JORV_SOURCE_DIR) + "/frontend/src/locales/" + code + ".json");
        ASSERT_TRUE(in) << "no table";
        auto table = nlohmann::json::parse(in);
        for (auto key : texts::kKeys) {
            std::string k(key);
            SCOPED_TRACE(k);
            // Must come before table[k]: on a non-const JSON object, operator[] inserts null for a
            // missing key, and get<std::string>() would then throw.
            ASSERT_TRUE(table.contains(k)) << "missing";
            auto value = table[k].get<std::string>();
            EXPECT_FALSE(value.empty());
            EXPECT_EQ(placeholders(value), placeholders(k));
        }
    }
}

// Braces that arrive inside a value come through unchanged, as "HTTP 500 {x}" does.
TEST(EngineTexts, EnglishIsTheKeyWithItsValues) {
    struct Case {
        Text text;
        std::string english;
    };
    for (const auto& c : std::vector<Case>{
             {say("Connecting..."), "Connecting..."},
             {say("Connected. Size: {size} bytes, resume supported", {{"size", "300000"}}),
              "Connected. Size: 300000 bytes, resume supported"},
             {say("Connection {n}: {error} \u2014 retry {attempt} in {seconds} s",
                  {{"n", "2"}, {"error", "HTTP 500 {x}"}, {"attempt", "1"}, {"seconds", "5"}}),
              "Connection 2: HTTP 500 {x} \u2014 retry 1 in 5 s"},
             // An error's known sentence is a key of its own, its detail a value.
             {say("Connection {n} stopped: {error}",
                  {{"n", "1"},
                   {"error", "Could not connect to the server: Failed to connect to ::1 port 9"}}),
              "Connection 1 stopped: Could not connect to the server: Failed to connect to ::1 port 9"},
             // A value it lacks stays a placeholder rather than vanishing.
             {say("Download finished: {size} bytes"), "Download finished: {size} bytes"},
         }) {
        EXPECT_EQ(c.text.english(), c.english);
    }
}

// A known sentence followed by ": " splits the error: the sentence goes to texts, the rest to args
// word for word. A known sentence alone becomes the key with both maps empty. Other wording gives
// nullopt, so a caller needs the raw error at hand.
TEST(EngineTexts, AStoredErrorIsKeyedOnlyByAKnownSentence) {
    auto refused =
        error_text("Could not connect to the server: Failed to connect to 127.0.0.1 port 1 after 0 ms");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->key, "{reason}: {detail}");
    EXPECT_EQ(refused->texts.at("reason"), "Could not connect to the server");
    EXPECT_EQ(refused->args.at("detail"), "Failed to connect to 127.0.0.1 port 1 after 0 ms");
    EXPECT_EQ(refused->english(),
              "Could not connect to the server: Failed to connect to 127.0.0.1 port 1 after 0 ms");

    EXPECT_EQ(error_text("the server closed the connection early"),
              (Text{"the server closed the connection early", {}, {}}));
    // An older download's error, in words the table does not hold, shows as it is.
    EXPECT_EQ(error_text("Couldn't connect to server: Failed to connect to 127.0.0.1 port 1"), std::nullopt);
    EXPECT_EQ(error_text("HTTP 404 Not Found"), std::nullopt);
}

// The error lands under the given name in one of two maps: texts for a known sentence, args for
// other wording. Detail after a known sentence is dropped, so in the first case the address and
// port appear in neither map.
TEST(EngineTexts, AReasonIsItsKnownSentenceOrTheErrorsOwnWords) {
    struct Case {
        std::string error;
        std::map<std::string, std::string> args, texts;
    };
    for (const auto& c : std::vector<Case>{
             {"Could not connect to the server: Failed to connect to 127.0.0.1 port 1 after 0 ms",
              {},
              {{"reason", "Could not connect to the server"}}},
             {"the server did not answer (timeout)", {}, {{"reason", "the server did not answer (timeout)"}}},
             {"HTTP 503 Service Unavailable", {{"reason", "HTTP 503 Service Unavailable"}}, {}},
             // Only a whole sentence counts, not one that merely begins the same.
             {"Could not connect to the server farm",
              {{"reason", "Could not connect to the server farm"}},
              {}},
         }) {
        SCOPED_TRACE(c.error);
        // A fresh Text for each case keeps earlier entries out of the comparison.
        Text t;
        put_reason(t, "reason", c.error);
        EXPECT_EQ(t.args, c.args);
        EXPECT_EQ(t.texts, c.texts);
    }
}
