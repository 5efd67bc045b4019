// A command's failure as the page's toast gets it, over a real manager: its kind, and its sentence by key in
// the user's language, never the English words alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/commands/bodies.hpp"
#include "app/commands/dispatch.hpp"
#include "app/shell/platform.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "tests/core/manager/manager_env.hpp"

namespace jorv::app::commands {
namespace {

using namespace core::testing;

// Reads the page's own translations from the source tree, so the test follows the real wording. A
// missing or broken file makes the parser throw, which fails the test.
nlohmann::json table(const std::string& code) {
    std::ifstream in(std::string(JORV_SOURCE_DIR) + "/frontend/src/locales/" + code + ".json");
    return nlohmann::json::parse(in);
}

TEST(CommandFailure, AFinishedFileThatIsGoneIsWordedByItsKind) {
    ManagerEnv env;
    auto r = env.download(1, "http://127.0.0.1:9/video.mkv", "video.mkv");
    // Recorded as completed although no file was ever written, so open_file finds nothing at the
    // path.
    r.status = core::DownloadStatus::Completed;
    env.seed(r);
    auto m = env.start();
    Dispatcher d{Env{m.inner(), nullptr, nullptr, env.runtime, nullptr}};
    bind_engine_bodies(d);
    const auto gone = (std::filesystem::path(r.save_dir) / r.file_name).string();
    std::promise<Answer> p;
    d.invoke("open_file", nlohmann::json{{"id", 1}}, "main",
             Resolver([&p](Answer a) { p.set_value(std::move(a)); }));
    // Blocks until the resolver has run, on whichever thread that happens; p outlives the call, as
    // the lambda holds it by reference.
    auto answer = p.get_future().get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, core::FailureKind::FileMissing);
    EXPECT_EQ(answer.error().text, gone + " does not exist");
    auto body = nlohmann::json::parse(shell::failure_body(answer.error()));
    EXPECT_EQ(body["kind"], "fileMissing");
    EXPECT_EQ(body["message"], gone + " does not exist");
    ASSERT_TRUE(body.contains("text")) << body.dump();
    auto text = common::json::read<core::Text>(body["text"].dump());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->key, "{path} does not exist");
    for (const char* code : {"de", "ja", "ru"}) {
        auto words = table(code);
        // A sentence missing from a table falls back to its English key, which the checks below
        // then catch by the words "does not".
        auto shown = text->in([&](std::string_view key) {
            std::string k(key);
            return words.contains(k) ? words[k].get<std::string>() : k;
        });
        // The path must have been put in for {path}; a translation that lost the placeholder would
        // fail here.
        EXPECT_NE(shown.find(gone), std::string::npos) << code << ": " << shown;
        EXPECT_EQ(shown.find("does not"), std::string::npos) << code << ": " << shown;
        EXPECT_NE(shown, text->english()) << code;
    }
}

}  // namespace
}  // namespace jorv::app::commands
