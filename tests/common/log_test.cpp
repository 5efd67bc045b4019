/*
 * Checks per-module log levels and the log file by setting a filter string and reading back what
 * each name gets. The filter is state shared by the whole process: each set_filter call replaces
 * the one before, so every test sets its own first.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace jorv::common;

TEST(LogFilter, DefaultAndPerModuleLevels) {
    EXPECT_TRUE(log::set_filter("info,store=debug, http = warn"));
    EXPECT_EQ(log::level_for("store"), spdlog::level::debug);
    EXPECT_EQ(log::level_for("http"), spdlog::level::warn);
    EXPECT_EQ(log::level_for("engine"), spdlog::level::info);
    // Loggers made before and after a filter change both follow it.
    auto& before = log::get("queues");
    EXPECT_TRUE(log::set_filter("error,queues=trace"));
    EXPECT_EQ(before.level(), spdlog::level::trace);
    EXPECT_EQ(log::get("fresh").level(), spdlog::level::err);
}

TEST(LogFilter, BadPartsAreReportedAndSkipped) {
    // Three parts are bad, yet http=debug still applies; store=chatty is dropped, so store gets
    // the default, info.
    EXPECT_FALSE(log::set_filter("loud,store=chatty,=info,http=debug"));
    EXPECT_EQ(log::level_for("http"), spdlog::level::debug);
    EXPECT_EQ(log::level_for("store"), spdlog::level::info);
    EXPECT_TRUE(log::set_filter(""));
    EXPECT_EQ(log::level_for("http"), spdlog::level::info);
}

TEST(LogFile, AnInfoLineCanBeReadWhileTheProgramRuns) {
    auto path =
        std::filesystem::temp_directory_path() / ("jorv-log-test-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(log::init("info", path.string()));
    log::get("startup").info("engine ready");
    // The log is still open here, so the line must have reached the file without a shutdown.
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("engine ready"), std::string::npos) << all;
    std::filesystem::remove(path);
}
