// The address refresh on a fake of its mediator: what asking opens and shows, which
// offers the waiting download takes, and that a wait asked for meanwhile outlives the offer it did not see.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/manager/address_refresh.hpp"

using namespace jorv::core;
using namespace std::chrono_literals;

namespace {

// Logs what it is told to do as text in a single list, so a test can compare the order of
// different actions as well as their content.
class FakeManager : public AddressRefresh::Mediator {
  public:
    SteadyTime steady_now() override { return now; }
    // The hook runs before the lookup, which lets a test change the state in the middle of a call.
    // The record is returned as a copy.
    std::optional<DownloadRecord> record(std::uint64_t id) override {
        if (on_record) on_record();
        auto it = records.find(id);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }
    // Only these two kinds of event are logged; others pass without a trace.
    void emit(CoreEvent event) override {
        if (auto* open = event.get<CoreEvent::OpenUrl>()) calls.push_back("open " + open->url);
        if (auto* toast = event.get<CoreEvent::Toast>()) calls.push_back("toast " + toast->message);
    }
    void take_address(std::uint64_t id, const AddRequest& request) override {
        calls.push_back("take " + std::to_string(id) + " " + request.url);
    }
    void start(std::uint64_t id) override { calls.push_back("start " + std::to_string(id)); }

    // A clock of its own that moves only when told, so that the window's edge is exact.
    SteadyTime now{std::chrono::hours(1000)};
    std::map<std::uint64_t, DownloadRecord> records;
    std::vector<std::string> calls;
    std::function<void()> on_record;
};

DownloadRecord download(std::uint64_t id, std::string name,
                        std::optional<std::uint64_t> size = std::nullopt) {
    DownloadRecord rec;
    rec.id = id;
    // The name is read here before the next line moves it away.
    rec.url = "http://127.0.0.1:1/old/" + name;
    rec.file_name = std::move(name);
    rec.size = size;
    return rec;
}

// An omitted name or size stays unset, which stands for an offer that does not tell it.
AddRequest offer(std::string url, std::optional<std::string> name = std::nullopt,
                 std::optional<std::uint64_t> size = std::nullopt) {
    AddRequest req;
    req.url = std::move(url);
    req.file_name = std::move(name);
    req.size_hint = size;
    return req;
}

// Starts with the word that emit puts before a message, so it can be compared with the log
// directly.
const std::string kAskToast =
    "toast Click the download link again in your browser: Jorv will take the new address for this download.";

}  // namespace

TEST(AddressRefresh, AskingOpensThePageOrTheRefererAndReplacesTheDownloadWaiting) {
    auto owned = std::make_unique<FakeManager>();
    // The reference is taken before ownership moves into the refresh. The object stays where it is
    // on the heap, so the test can go on steering it.
    auto& fake = *owned;
    AddressRefresh refresh(std::move(owned));
    fake.records[1] = download(1, "a.zip");
    fake.records[1].page_url = "http://127.0.0.1:1/page";
    fake.records[1].referer = "http://127.0.0.1:1/ref";
    fake.records[2] = download(2, "b.zip");
    fake.records[2].referer = "http://127.0.0.1:1/ref";
    fake.records[3] = download(3, "c.zip");

    // An unknown id must leave no wait and open or show nothing.
    EXPECT_EQ(refresh.ask(9).error(), "no such download");
    EXPECT_FALSE(refresh.waiting());
    EXPECT_TRUE(fake.calls.empty());

    struct Case {
        std::uint64_t id;
        std::optional<std::string> page;
    };
    const Case cases[] = {
        {1, "http://127.0.0.1:1/page"},
        {2, "http://127.0.0.1:1/ref"},
        {3, std::nullopt},
    };
    for (const auto& c : cases) {
        fake.calls.clear();
        // Moving the clock gives each wait its own start time, so a stamp left from the previous
        // case would show.
        fake.now += 5s;
        auto asked = refresh.ask(c.id);
        ASSERT_TRUE(asked) << c.id;
        // The page is preferred to the referer. With neither, asking still succeeds and only the
        // message appears.
        EXPECT_EQ(*asked, c.page) << c.id;
        std::vector<std::string> want;
        if (c.page) want.push_back("open " + *c.page);
        want.push_back(kAskToast);
        EXPECT_EQ(fake.calls, want) << c.id;
        auto waiting = refresh.waiting();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->first, c.id);
        EXPECT_EQ(waiting->second, fake.now);
    }
}

// The offer's own name outranks its address: "new.zip" in the address with the name "new.7z" is
// refused for "old.zip". A size counts against an offer only when both sides know one. The window
// includes its 600th second.
TEST(AddressRefresh, OnlyAnOfferLikeTheFileWithinTheWindowIsTaken) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> known;
        std::chrono::seconds after;
        AddRequest offered;
        bool gone = false;  // the download was deleted while it waited
        bool taken;
        // A refused offer leaves the wait in place for a better one; a taken offer or the end of
        // the window clears it.
        bool still_waiting;
    };
    const std::string site = "http://127.0.0.1:1/";
    const Case cases[] = {
        {"the name from the address", std::nullopt, 10s, offer(site + "new.zip?x=1"), false, true, false},
        {"the offer's own name", std::nullopt, 10s, offer(site + "get", "new.ZIP"), false, true, false},
        {"another extension", std::nullopt, 10s, offer(site + "new.rar"), false, false, true},
        {"another name's extension", std::nullopt, 10s, offer(site + "new.zip", "new.7z"), false, false,
         true},
        {"the same size", 2000, 10s, offer(site + "new.zip", std::nullopt, 2000), false, true, false},
        {"another size", 2000, 10s, offer(site + "new.zip", std::nullopt, 1000), false, false, true},
        {"no size offered", 2000, 10s, offer(site + "new.zip"), false, true, false},
        {"the window's last second", std::nullopt, 600s, offer(site + "new.zip"), false, true, false},
        {"after the window", std::nullopt, 601s, offer(site + "new.zip"), false, false, false},
        {"the download gone", std::nullopt, 10s, offer(site + "new.zip"), true, false, true},
    };
    for (const auto& c : cases) {
        auto owned = std::make_unique<FakeManager>();
        auto& fake = *owned;
        AddressRefresh refresh(std::move(owned));
        fake.records[4] = download(4, "old.zip", c.known);
        ASSERT_TRUE(refresh.ask(4));
        if (c.gone) fake.records.clear();
        // Drops what asking has logged, so that only the answer's actions are compared.
        fake.calls.clear();
        fake.now += c.after;

        auto answer = refresh.answer(c.offered);
        if (c.taken) {
            EXPECT_EQ(answer, 4u) << c.what;
            // The new address is handed over before the start, so the download does not start on
            // its old one.
            const std::vector<std::string> want = {"take 4 " + c.offered.url,
                                                   "toast Updated the address of \"old.zip\"", "start 4"};
            EXPECT_EQ(fake.calls, want) << c.what;
        } else {
            // An offer that is not taken must have no visible effect.
            EXPECT_FALSE(answer) << c.what;
            EXPECT_TRUE(fake.calls.empty()) << c.what;
        }
        EXPECT_EQ(refresh.waiting().has_value(), c.still_waiting) << c.what;
    }
}

TEST(AddressRefresh, AnOfferTakenLeavesAWaitAskedForMeanwhile) {
    auto owned = std::make_unique<FakeManager>();
    auto& fake = *owned;
    AddressRefresh refresh(std::move(owned));
    fake.records[1] = download(1, "a.zip");
    fake.records[2] = download(2, "b.zip");
    ASSERT_TRUE(refresh.ask(1));
    // The user asks for another download while the offer is being matched to the first.
    bool asked = false;
    fake.on_record = [&] {
        // Asking looks up a record too and so runs this hook again. The flag is set before that
        // call, which ends the recursion after one round.
        if (std::exchange(asked, true)) return;
        fake.now += 1s;
        ASSERT_TRUE(refresh.ask(2));
    };
    // The answer still goes to download 1, but it may clear only the wait it was matched to, not
    // the newer one for download 2.
    EXPECT_EQ(refresh.answer(offer("http://127.0.0.1:1/new.zip")), 1u);
    auto waiting = refresh.waiting();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->first, 2u);

    // Past its window that wait goes too, and the offer is left for an add of its own.
    fake.on_record = nullptr;
    // Counted from the second request, which was stamped one second after the first.
    fake.now += 601s;
    EXPECT_FALSE(refresh.answer(offer("http://127.0.0.1:1/new.zip")));
    EXPECT_FALSE(refresh.waiting());
}
