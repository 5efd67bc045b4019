// The list's answers over a real manager, byte for byte: the page-by-page list the main window loads is
// written straight from the records, and must read exactly as the page record written whole from the views.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "app/commands/bodies.hpp"
#include "app/commands/dispatch.hpp"
#include "app/commands/records.hpp"
#include "common/json.hpp"
#include "core/manager/inner.hpp"
#include "tests/core/manager/manager_env.hpp"

namespace jorv::app::commands {
namespace {

using namespace core::testing;

// The counts as the views give them, one node per "cat:" and "queue:" name in the order of those names.
ListCounts counts_of(const std::vector<core::DownloadInfo>& views) {
    ListCounts c;
    std::map<std::string, std::uint64_t> groups;
    std::uint64_t finished = 0;
    for (const auto& v : views) {
        finished += v.status == core::DownloadStatus::Completed;
        ++groups["cat:" + v.category];
        if (v.queue_id) ++groups["queue:" + *v.queue_id];
    }
    c.nodes = {{"all", views.size()}, {"unfinished", views.size() - finished}, {"finished", finished}};
    for (auto& [node, n] : groups) c.nodes.push_back({node, n});
    return c;
}

TEST(ListAnswer, PagesReadAsThePageRecordOfTheViews) {
    ManagerEnv env;
    // Categories and queues whose byte order differs from the order they come in, one not ASCII; a text to
    // escape; a download without a queue.
    const std::vector<std::tuple<std::string, std::optional<std::string>, core::DownloadStatus>> rows = {
        {"video", "main", core::DownloadStatus::Completed},
        {"compressed", std::nullopt, core::DownloadStatus::Stopped},
        {"vid\xc3\xa9o", "night", core::DownloadStatus::Failed},
        {"Compressed", "main", core::DownloadStatus::Completed},
        {"", "Night", core::DownloadStatus::Stopped},
        {"video", std::nullopt, core::DownloadStatus::Stopped},
        {"compressed", "main", core::DownloadStatus::Completed},
    };
    std::uint64_t id = 0;
    for (const auto& [category, queue, status] : rows) {
        id += 2;
        auto r =
            env.download(id, "http://127.0.0.1:9/f" + std::to_string(id), "f" + std::to_string(id) + ".bin");
        r.category = category;
        r.queue_id = queue;
        r.status = status;
        r.description = "a \"quoted\"\ttext \xe2\x80\x94 " + std::to_string(id);
        env.seed(r);
    }
    auto m = env.start();
    auto inner = m.inner();
    Dispatcher d{Env{inner, nullptr, nullptr, env.runtime, nullptr}};
    bind_engine_bodies(d);
    auto ask = [&](nlohmann::json args) {
        std::promise<Answer> p;
        d.invoke("list_downloads_page", std::move(args), "main",
                 Resolver([&p](Answer a) { p.set_value(std::move(a)); }));
        auto answer = p.get_future().get();
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or("");
    };

    const auto views = inner->list();
    ASSERT_EQ(views.size(), rows.size());
    auto expected = [&](std::size_t from, std::size_t limit, bool first) {
        DownloadPage page;
        for (std::size_t i = from; i < views.size() && i < from + limit; ++i) page.items.push_back(views[i]);
        page.more = from + limit < views.size();
        page.total = views.size();
        if (first) page.counts = counts_of(views);
        return common::json::write(page);
    };
    EXPECT_EQ(ask({{"limit", 3}}), expected(0, 3, true));
    EXPECT_EQ(ask({{"limit", 100}}), expected(0, 100, true));
    EXPECT_EQ(ask({{"after", 6}, {"limit", 3}}), expected(3, 3, false));
    EXPECT_EQ(ask({{"after", 12}, {"limit", 3}}), expected(6, 3, false));
    EXPECT_EQ(ask({{"after", 14}, {"limit", 3}}), expected(7, 3, false));
    EXPECT_EQ(ask({{"limit", 0}}), expected(0, 0, true));
}

}  // namespace
}  // namespace jorv::app::commands
