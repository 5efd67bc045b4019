// The pending offers and link lists on a fake engine: what they keep, what they hand to the add, what
// they refuse while the service lock is on, and what the upkeep drops.
#include <gtest/gtest.h>

#include "core/manager/pending.hpp"

namespace {

using namespace jorv::core;
using namespace std::chrono_literals;

// What the fake engine answers with and what it was asked to do. It is kept apart from FakeEngine
// because Pending takes ownership of the mediator, and the tests still need to set the answers and
// read the calls afterwards.
struct Engine {
    bool locked = false;
    bool file_info = true;
    // Moved by hand, so no test has to sleep. Starting at 1000 hours leaves room to turn the clock
    // back by two hours.
    SteadyTime now{1000h};
    std::vector<CoreEvent> events;
    std::vector<AddRequest> adds;
    std::vector<std::string> queues_started;
    std::vector<std::vector<std::uint64_t>> starts;
    std::vector<AddRequest> refresh_asks;
    // What refresh_with() returns. Empty means that the offer does not belong to a download
    // waiting for a new address.
    std::optional<std::uint64_t> refresh_answer;
    // Accepted adds get 100, 101 and so on. A refused add does not use up a number, so the ids in
    // a result also tell how many adds went through before.
    std::uint64_t next_download = 100;
};

// Connects Pending to the Engine above. Queries read its fields, while commands are written down
// in its lists and have no other effect, so a test can check what was called and in what order.
class FakeEngine final : public PendingMediator {
  public:
    explicit FakeEngine(Engine& e) : e_(e) {}
    bool service_locked() const override { return e_.locked; }
    bool shows_file_info() const override { return e_.file_info; }
    SteadyTime steady_now() const override { return e_.now; }
    // A const method can still record the event, because e_ is a reference and constness does not
    // reach through it to the Engine.
    void emit(CoreEvent event) const override { e_.events.push_back(std::move(event)); }
    std::expected<std::uint64_t, Failure> add(AddRequest request) override {
        // This one host makes the add fail, so the tests can check how a refusal travels back. The
        // refused request is not recorded in adds.
        if (request.url.starts_with("https://refused.example"))
            return std::unexpected(Failure::words("refused by the add"));
        e_.adds.push_back(std::move(request));
        return e_.next_download++;
    }
    std::optional<std::uint64_t> refresh_with(const AddRequest& request) override {
        // Recorded even when the answer is empty, so a test can tell "not asked" from "asked, but
        // no match".
        e_.refresh_asks.push_back(request);
        return e_.refresh_answer;
    }
    void start_queue(const std::string& id) override { e_.queues_started.push_back(id); }
    void start(const std::vector<std::uint64_t>& ids) override { e_.starts.push_back(ids); }

  private:
    Engine& e_;
};

struct PendingTest : ::testing::Test {
    // Declared before pending because the FakeEngine inside pending holds a reference to it.
    // Members are destroyed in reverse order, so the engine outlives its user.
    Engine engine;
    Pending pending{std::make_unique<FakeEngine>(engine)};

    // Looks at the last event only and returns empty if that is not a ShowFileInfo. It has to be
    // read before another event is emitted.
    std::optional<std::uint64_t> shown_offer() const {
        if (engine.events.empty()) return std::nullopt;
        auto* e = engine.events.back().get<CoreEvent::ShowFileInfo>();
        return e ? std::optional(e->id) : std::nullopt;
    }
};

AddLinksRequest choosing(std::uint64_t list, std::vector<std::string> urls) {
    AddLinksRequest r;
    r.pending_id = list;
    r.urls = std::move(urls);
    return r;
}

// A request with everything a browser can pass along. It is built anew on each call, so a test can
// change its copy and still compare a kept offer with the untouched values.
AddRequest browser_request() {
    AddRequest r;
    r.url = "https://example.com/a.zip";
    r.referer = "https://example.com/page";
    r.cookies = "sid=1";
    r.user_agent = "Agent";
    r.file_name = "a.zip";
    r.size_hint = 1000;
    r.page_url = "https://example.com/page";
    r.mime = "application/zip";
    r.user = "me";
    r.password = "secret";
    return r;
}

TEST_F(PendingTest, AnOfferWaitsForTheWindowAndIsConfirmedWithWhatItCarried) {
    // The result has two layers. The outer one fails when the offer is refused, and the inner one
    // holds a download id when the offer was dealt with at once. Here the first is a success and
    // the second is empty, since the offer now waits for the window.
    auto kept = pending.offer(browser_request(), PendingSource::Browser, "Page", false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->has_value());
    EXPECT_TRUE(engine.adds.empty());
    auto id = shown_offer();
    ASSERT_TRUE(id);
    auto view = pending.get_pending(*id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->url, "https://example.com/a.zip");
    EXPECT_EQ(view->file_name, "a.zip");
    EXPECT_EQ(view->size, 1000u);
    EXPECT_EQ(view->page_title, "Page");
    EXPECT_TRUE(view->has_cookies);
    EXPECT_EQ(view->source, PendingSource::Browser);
    auto probing = pending.pending_request(*id);
    ASSERT_TRUE(probing);
    // The request used for probing must be the complete original, cookies and login included,
    // while the view above tells the window only that cookies exist.
    EXPECT_EQ(probing->first, browser_request());
    EXPECT_EQ(probing->second, "Page");

    // The window's request lacks what only the browser knew; the user's own choices stay.
    AddRequest confirmed;
    confirmed.url = "https://example.com/a.zip";
    confirmed.file_name = "renamed.zip";
    confirmed.save_dir = "/chosen";
    auto added = pending.confirm_pending(*id, confirmed);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, 100u);
    ASSERT_EQ(engine.adds.size(), 1u);
    const auto& a = engine.adds[0];
    // What the window sent wins over the offer: "renamed.zip" replaces "a.zip". Fields it left
    // empty, such as the cookies, user agent, size and login, are filled in from the offer.
    EXPECT_EQ(a.file_name, "renamed.zip");
    EXPECT_EQ(a.save_dir, "/chosen");
    EXPECT_EQ(a.cookies, "sid=1");
    EXPECT_EQ(a.user_agent, "Agent");
    EXPECT_EQ(a.size_hint, 1000u);
    EXPECT_EQ(a.user, "me");
    EXPECT_EQ(a.password, "secret");
    EXPECT_FALSE(a.start_now);

    // Confirming uses the offer up. A second confirm with the same id gets an error and must not
    // add the download again, so the count of adds stays at one.
    EXPECT_FALSE(pending.get_pending(*id));
    EXPECT_EQ(pending.confirm_pending(*id, confirmed).error().text, "this download offer has expired");
    EXPECT_EQ(engine.adds.size(), 1u);
}

TEST_F(PendingTest, ConfirmingWithAUserKeepsTheStoredPasswordOut) {
    ASSERT_TRUE(pending.offer(browser_request(), PendingSource::Clipboard, std::nullopt, false));
    AddRequest confirmed;
    confirmed.url = "https://example.com/a.zip";
    // The user name and password count as a pair. The kept password "secret" belongs to "me", so
    // once the window names another user it must be left out, not sent along with "other".
    confirmed.user = "other";
    ASSERT_TRUE(pending.confirm_pending(*shown_offer(), confirmed));
    EXPECT_EQ(engine.adds.at(0).user, "other");
    EXPECT_FALSE(engine.adds.at(0).password);
}

TEST_F(PendingTest, OffersAddedAtOnce) {
    // Silent, and with the window switched off: added and started, no window.
    auto silent = pending.offer(browser_request(), PendingSource::Browser, "Page", true);
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ(*silent, std::optional<std::uint64_t>(100));
    engine.file_info = false;
    auto clip = pending.offer(browser_request(), PendingSource::Clipboard, std::nullopt, false);
    EXPECT_EQ(*clip, std::optional<std::uint64_t>(101));
    ASSERT_EQ(engine.adds.size(), 2u);
    // start_now is not set in the request itself. An offer added without a window has to switch it
    // on, since nobody is asked whether to start.
    EXPECT_TRUE(engine.adds[0].start_now);
    EXPECT_TRUE(engine.adds[1].start_now);
    EXPECT_TRUE(engine.events.empty());

    // The add's refusal is the offer's.
    auto refused = browser_request();
    refused.url = "https://refused.example/a";
    EXPECT_EQ(pending.offer(refused, PendingSource::Cli, std::nullopt, false).error().text,
              "refused by the add");
    auto bad = browser_request();
    // The fake add would accept this address, so the message has to come from a check that Pending
    // makes before it calls the add.
    bad.url = "mailto:x@example.com";
    EXPECT_EQ(pending.offer(bad, PendingSource::Cli, std::nullopt, false).error().text,
              "mailto:// addresses cannot be downloaded");
}

// The engine is ready to answer 7 throughout. A clipboard offer must not even ask and goes to the
// window as usual, while a browser offer asks and gets 7 back as the download it refreshed.
TEST_F(PendingTest, OnlyBrowserOffersCanAnswerARefresh) {
    engine.refresh_answer = 7;
    EXPECT_EQ(*pending.offer(browser_request(), PendingSource::Clipboard, std::nullopt, false), std::nullopt);
    EXPECT_TRUE(engine.refresh_asks.empty());
    auto used = pending.offer(browser_request(), PendingSource::Browser, std::nullopt, false);
    EXPECT_EQ(*used, std::optional<std::uint64_t>(7));
    EXPECT_EQ(engine.refresh_asks.size(), 1u);
    // The refreshed offer is neither kept nor added.
    EXPECT_EQ(engine.events.size(), 1u);
    EXPECT_TRUE(engine.adds.empty());
}

TEST_F(PendingTest, TheServiceLockRefusesAddsButNotReadingOrCancelling) {
    // The address is given with a space before it and a line end after it. It is stored without
    // them, as the check on the kept offer below shows.
    auto id = pending.new_pending_from_url(" https://example.com/b.bin\n", std::nullopt, "u", "p",
                                           PendingSource::Manual);
    ASSERT_TRUE(id.has_value());
    auto links = pending.new_pending_links({{"https://example.com/1", ""}}, LinksSource::Batch, {});
    // Switched on only now, because the offer and the link list have to exist before the lock for
    // their confirm and add to be refused.
    engine.locked = true;
    const std::string paused = "Jorv is paused: work is in progress";
    EXPECT_EQ(pending.offer(browser_request(), PendingSource::Browser, std::nullopt, true).error().text,
              paused);
    EXPECT_EQ(pending
                  .new_pending_from_url("https://example.com/c", std::nullopt, std::nullopt, std::nullopt,
                                        PendingSource::Manual)
                  .error()
                  .text,
              paused);
    AddRequest confirmed;
    confirmed.url = "https://example.com/b.bin";
    // A refused confirm must not use up the offer, and a refused add_links must not use up the
    // list. Otherwise the user would lose them for trying while the service is paused.
    EXPECT_EQ(pending.confirm_pending(*id, confirmed).error().text, paused);
    EXPECT_EQ(pending.add_links(choosing(links, {"https://example.com/1"})).error().text, paused);
    EXPECT_TRUE(engine.adds.empty());
    // Both stay, readable and cancellable.
    ASSERT_TRUE(pending.get_pending(*id));
    EXPECT_EQ(pending.get_pending(*id)->url, "https://example.com/b.bin");
    EXPECT_TRUE(pending.get_pending_links(links));
    pending.cancel_pending(*id);
    pending.cancel_pending_links(links);
    EXPECT_FALSE(pending.get_pending(*id));
    EXPECT_FALSE(pending.get_pending_links(links));
}

TEST_F(PendingTest, OffersAndListsShareOneCounter) {
    auto offer = pending.new_pending_from_url("https://example.com/a", std::nullopt, std::nullopt,
                                              std::nullopt, PendingSource::Manual);
    // One counter serves both kinds, so an offer and a list never get the same id: the list made
    // right after offer n is n + 1. An empty list is still kept and announced.
    auto list = pending.new_pending_links({}, LinksSource::Clipboard, {});
    ASSERT_TRUE(offer);
    EXPECT_EQ(list, *offer + 1);
    ASSERT_TRUE(engine.events.back().is<CoreEvent::ShowLinks>());
    EXPECT_EQ(engine.events.back().get<CoreEvent::ShowLinks>()->id, list);
    EXPECT_TRUE(pending.get_pending_links(list)->links.empty());
}

TEST_F(PendingTest, LinkListsAreFilteredAndAddedWithThePagesCookiesOnlyOnItsOrigin) {
    AddRequest templ;
    templ.page_url = "https://Files.Example.com/list";
    templ.referer = "https://files.example.com/list";
    templ.cookies = "sid=2";
    templ.user_agent = "Agent";
    // Three of the five links stay. The second has exactly the first one's address, so the first
    // with its text "A" wins, and the file: address is dropped. The one with a trailing blank
    // counts as a different address and is kept.
    auto id = pending.new_pending_links({{"https://files.example.com/a.ZIP", "A"},
                                         {"https://files.example.com/a.ZIP", "again"},
                                         {"https://files.example.com/a.ZIP ", "blank"},
                                         {"file:///etc/passwd", ""},
                                         {"ftp://files.example.com/b", ""}},
                                        LinksSource::Browser, templ);
    auto list = pending.get_pending_links(id);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->links.size(), 3u);
    EXPECT_EQ(list->links[0].text, "A");
    EXPECT_EQ(list->links[0].file_name, "a.ZIP");
    EXPECT_EQ(list->links[0].ext, "zip");
    EXPECT_EQ(list->links[2].url, "ftp://files.example.com/b");
    EXPECT_EQ(list->page_url, templ.page_url);

    // Only the first address shares the page's origin; upper and lower case in the host do not
    // matter. The others differ by subdomain, by scheme and by port, and so must not receive the
    // page's cookies. The refused host sits in the middle to show that one failure does not stop
    // the rest.
    auto chosen = choosing(id, {"https://files.example.com/a.zip", "https://sub.files.example.com/c",
                                "https://refused.example/x", "http://files.example.com/plain",
                                "https://files.example.com:8443/port"});
    chosen.save_dir = "";
    chosen.category = "documents";
    chosen.queue_id = "q1";
    chosen.start_now = true;
    auto added = pending.add_links(chosen);
    ASSERT_TRUE(added.has_value());
    // Five addresses were chosen and one was refused, so four ids come back, without a gap.
    EXPECT_EQ(*added, (std::vector<std::uint64_t>{100, 101, 102, 103}));
    ASSERT_EQ(engine.adds.size(), 4u);
    EXPECT_EQ(engine.adds[0].cookies, "sid=2");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(engine.adds[i].cookies) << engine.adds[i].url;
    for (const auto& a : engine.adds) {
        // An empty folder in the request has to reach the add as no folder at all, so that the
        // usual choice of folder applies.
        EXPECT_FALSE(a.save_dir);
        EXPECT_EQ(a.category, "documents");
        EXPECT_EQ(a.queue_id, "q1");
        // The downloads are added unstarted although start_now was chosen. Since a queue was
        // named, starting is left to that queue, and the engine gets no direct start call.
        EXPECT_FALSE(a.start_now);
        EXPECT_EQ(a.duplicate_action, DuplicateAction::Rename);
        EXPECT_EQ(a.user_agent, "Agent");
        EXPECT_FALSE(a.file_name);
    }
    // The queue starts once, after the adds.
    EXPECT_EQ(engine.queues_started, std::vector<std::string>{"q1"});
    EXPECT_TRUE(engine.starts.empty());
    // A successful add uses the list up, so its id is unknown from then on.
    EXPECT_EQ(pending.add_links(choosing(id, {})).error().text, "this link list has expired");
}

TEST_F(PendingTest, ALinkListStartedNowStartsAsOneActionOnceAllAreAdded) {
    auto id = pending.new_pending_links({{"https://example.com/a", ""}, {"https://example.com/b", ""}},
                                        LinksSource::Batch, {});
    auto chosen =
        choosing(id, {"https://example.com/a", "https://refused.example/x", "https://example.com/b"});
    chosen.start_now = true;
    ASSERT_EQ(pending.add_links(chosen).value(), (std::vector<std::uint64_t>{100, 101}));
    for (const auto& a : engine.adds) EXPECT_FALSE(a.start_now) << a.url;
    // With no queue chosen, one start call carries the ids of all successful adds. The refused
    // address in the middle leaves no trace in it.
    EXPECT_EQ(engine.starts, (std::vector<std::vector<std::uint64_t>>{{100, 101}}));
}

TEST_F(PendingTest, TheUpkeepDropsOldOffersAndKeepsTheNewestLists) {
    auto old = pending.new_pending_from_url("https://example.com/old", std::nullopt, std::nullopt,
                                            std::nullopt, PendingSource::Manual);
    engine.now += 1s;
    auto younger = pending.new_pending_from_url("https://example.com/young", std::nullopt, std::nullopt,
                                                std::nullopt, PendingSource::Manual);
    std::vector<std::uint64_t> lists;
    // One more than the 20 lists that are kept. They are all made at the same moment, so the first
    // is dropped for its place in the order and not for its age.
    for (int i = 0; i < 21; ++i) lists.push_back(pending.new_pending_links({}, LinksSource::Batch, {}));

    // The first offer is now 1 s + 3599 s = 3600 s old, which is the limit, and is dropped. The
    // second was made a second later, is 3599 s old and stays.
    engine.now += 3599s;
    pending.prune();
    EXPECT_FALSE(pending.get_pending(*old));
    EXPECT_TRUE(pending.get_pending(*younger));
    EXPECT_FALSE(pending.get_pending_links(lists.front()));
    for (std::size_t i = 1; i < lists.size(); ++i) EXPECT_TRUE(pending.get_pending_links(lists[i])) << i;

    // An offer made "later" than the clock now reads (a clock that went back) stays.
    engine.now -= 2h;
    pending.prune();
    EXPECT_TRUE(pending.get_pending(*younger));
}

}  // namespace
