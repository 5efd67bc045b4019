// The update's signature against keys minisign makes here, and the feed, version order and texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/updater/release.hpp"
#include "app/updater/signature.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/sandbox.hpp"

namespace jorv::app::updater {
namespace {

using jorv::tests::base64;
using jorv::tests::read_file;

class UpdateSignature : public ::testing::Test {
  protected:
    jorv::tests::Sandbox box_;
    // Members are initialised in the order of their declaration, so box_ has to stand above this
    // one, which takes the sandbox's path.
    jorv::tests::Minisign minisign_{box_.path()};
    jorv::tests::Minisign::Key make_key(const std::string& name) { return minisign_.make_key(name); }
    std::string sign(const jorv::tests::Minisign::Key& k, const std::filesystem::path& file, bool legacy) {
        return minisign_.sign(k, file, legacy);
    }
};

TEST_F(UpdateSignature, BothFormsOfTheBuildsKeyPassAndEveryAlterationFails) {
    auto key = make_key("maker");
    auto other = make_key("other");
    // 200,003 bytes, of which the tampered copy changes just the last one (end to enD). The length
    // stays the same, so only a check that covers the content to its very end can tell the two
    // apart.
    auto archive = box_.write("jorv.tar.gz", std::string(200000, 'j') + "end");
    auto parsed = parse_public_key(key.build_value());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The whole key file, comment line and key line: minisign writes the key id in the comment in hex
    // without leading zeros, so the file is a few bytes shorter for one key in sixteen.
    auto file = read_file(key.pub);
    EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
    // The value put into a build is the base64 of the whole key file, comment line included, not
    // of the key line alone.
    EXPECT_EQ(key.build_value(), base64(file));

    for (bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto sig = sign(key, archive, legacy);
        EXPECT_TRUE(verify_file(*parsed, archive, sig).has_value());

        // Another key's signature; the trusted comment changed; the archive changed.
        auto foreign = sign(other, archive, legacy);
        auto sig_text = read_file(archive.string() + ".minisig");
        auto forged_comment = sig_text;
        forged_comment.replace(forged_comment.find("jorv 999.0.0"), 12, "jorv 999.9.9");
        auto tampered = box_.write("tampered.tar.gz", std::string(200000, 'j') + "enD");
        for (auto [file, signature] :
             {std::pair{archive, foreign}, std::pair{archive, base64(forged_comment)},
              std::pair{tampered, sig}, std::pair{archive, std::string("bm90IGEgc2ln")}}) {
            auto r = verify_file(*parsed, file, signature);
            ASSERT_FALSE(r.has_value());
            // The four failures share one error text, so the caller does not learn from it whether
            // the key, the comment, the archive or the signature's form was wrong.
            EXPECT_EQ(r.error(), kSignatureMismatch);
        }
    }
    EXPECT_FALSE(parse_public_key("").has_value());
    // The base64 itself is well formed here and the comment line is there; it is the second line
    // that cannot be read as a key.
    EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nnot a key\n")).has_value());
}

TEST_F(UpdateSignature, TheTrustedCommentNamesTheSignedVersion) {
    auto key = make_key("maker");
    auto parsed = parse_public_key(key.build_value());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto archive = box_.write("jorv.tar.gz", "archive");
    // On success verify_file returns the trusted comment. That text is what signed_version takes
    // apart below, so a version is read from a comment whose signature has already been checked.
    auto verified = verify_file(*parsed, archive, minisign_.sign(key, archive, false, "jorv 2.1.0"));
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_EQ(*verified, "jorv 2.1.0");

    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    // The comment has to be exactly "jorv ", in lower case and from the first character, followed
    // by one version up to the end. A leading space, a capital J, an absent version or a further
    // word each give nullopt instead of a partial result.
    const Case cases[] = {
        {"jorv 2.1.0", "2.1.0"},
        {"jorv 3.0.0-beta.1", "3.0.0-beta.1"},
        {"jorv ", std::nullopt},
        {"jorv 2.1.0 extra", std::nullopt},
        {"Jorv 2.1.0", std::nullopt},
        {" jorv 2.1.0", std::nullopt},
        {"timestamp:1766000000\tfile:jorv.tar.gz\thashed", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST(UpdateVersions, FollowSemanticVersionOrder) {
    using std::strong_ordering;
    struct Case {
        const char *a, *b;
        // Empty when one of the two texts is no version, which is a different answer from equal.
        std::optional<strong_ordering> order;
    };
    // Number parts compare as numbers, so 1.10.0 is above 1.9.9 and beta.11 above beta.2. A
    // pre-release is below its release, a numeric identifier is below a word (alpha.1 before
    // alpha.beta), and build metadata does not count. Two parts are enough, with 1.2 read as
    // 1.2.0, but a single 1 is refused.
    const Case cases[] = {
        {"1.2.3", "1.2.3", strong_ordering::equal},
        {"1.2", "1.2.0", strong_ordering::equal},
        {"1.10.0", "1.9.9", strong_ordering::greater},
        {"2.0.0", "10.0.0", strong_ordering::less},
        {"1.0.0-alpha", "1.0.0", strong_ordering::less},
        {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", strong_ordering::less},
        {"1.0.0-beta.2", "1.0.0-beta.11", strong_ordering::less},
        {"1.0.0-rc.1", "1.0.0-beta.11", strong_ordering::greater},
        {"1.0.0+build.5", "1.0.0", strong_ordering::equal},
        {"999.0.0", "0.1.0", strong_ordering::greater},
        {"1", "1.0.0", std::nullopt},
        {"1.x.0", "1.0.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
        {"", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    }
}

TEST(UpdateTexts, DisplayVersionAndAddressFreeErrors) {
    // Only a third part that is exactly 0 is dropped: 2.1.0 becomes 2.1, while 2.1 is not cut down
    // to 2, and 2.1.00 stays as it is.
    const std::pair<const char*, const char*> versions[] = {
        {"2.1.0", "2.1"}, {"2.1.3", "2.1.3"}, {"2.1", "2.1"}, {"2.1.00", "2.1.00"}, {"999.0.0", "999.0"}};
    for (auto [in, out] : versions) EXPECT_EQ(display_version(in), out) << in;

    // An address goes together with its brackets and the space before it, and so do the words "for
    // url" in front of it. Each bracketed address in the text is removed, but one whose bracket is
    // never closed leaves the text unchanged. A text that was nothing but an address ends up
    // empty.
    const std::pair<const char*, const char*> errors[] = {
        {"error sending request for url (https://updates.example/feed.json): connection refused",
         "error sending request: connection refused"},
        {"a (https://x/1) b (http://y/2): c", "a b: c"},
        {"status 404 (https://x/feed.json", "status 404 (https://x/feed.json"},
        {"no address here", "no address here"},
        {"(https://only)", ""},
    };
    for (auto [in, out] : errors) EXPECT_EQ(user_error(in), out) << in;
}

TEST(UpdateFeed, ReadsThisPlatformsEntryAndTheOptionalTexts) {
    auto full = parse_feed(R"({"version":"2.0.0","notes":"Faster.","pub_date":"2026-12-01T00:00:00Z",
        "changelog":"## 2.0.0\n- faster","platforms":{"linux-x86_64":{"url":"https://h/j.tar.gz","signature":"c2ln"},
        "darwin-aarch64":{"url":"https://h/j.app.tar.gz","signature":"eA=="}}})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->url, "https://h/j.tar.gz");
    EXPECT_EQ(full->signature, "c2ln");
    // The comparison is on the dumped text, so the order of the keys counts as well as their
    // values. The feed's pub_date comes out as date, and current is the first argument, not
    // something from the feed.
    EXPECT_EQ(update_info("1.0.0", *full).dump(),
              R"({"current":"1.0.0","version":"2.0.0","notes":"Faster.","changelog":"## 2.0.0\n- faster",)"
              R"("date":"2026-12-01T00:00:00Z"})");

    // A changelog that is not a string is treated like an absent one and does not spoil the feed.
    // Absent notes become an empty string, whereas changelog and date become null.
    auto bare = parse_feed(R"({"version":"2.0.0","changelog":["a"],"platforms":{"linux-x86_64":
        {"url":"https://h/j.tar.gz","signature":"c2ln"}}})");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(update_info("1.0.0", *bare).dump(),
              R"({"current":"1.0.0","version":"2.0.0","notes":"","changelog":null,"date":null})");

    // In turn: no JSON, no object, a version that cannot be read, no platforms, an entry without
    // its signature, and a feed with no entry for this platform.
    for (const char* bad :
         {"", "[]", R"({"version":"two","platforms":{}})", R"({"version":"2.0.0"})",
          R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
          R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"})
        EXPECT_FALSE(parse_feed(bad).has_value()) << bad;
    // A download whose size is not known reports a null total, not 0.
    EXPECT_EQ(update_progress(10, std::nullopt, false).dump(),
              R"({"downloaded":10,"total":null,"installing":false})");
}

}  // namespace
}  // namespace jorv::app::updater
