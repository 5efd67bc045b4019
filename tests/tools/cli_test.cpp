/*
 * Checks the tools' number parser against a table of texts, and their argument reader through a
 * small option loop fed with made-up command lines. A bad command line ends the process, so those
 * cases run the loop in a child under EXPECT_EXIT.
 */
#include "tools/cli.hpp"

#include <gtest/gtest.h>

TEST(ParseNumber, Cases) {
    using jorv::tools::parse_number;
    // UINT64_MAX is accepted and one more gives nullopt. The signed and spaced texts matter
    // because strtoull would take both, turning -1 into UINT64_MAX.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"8", 8},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {" 1", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_number(c.text), c.want) << c.text;
}

namespace {

// Reads the arguments the way the tools do: "-o" takes a value, anything else not starting with "-" is
// the URL.
std::string read_args(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "jorv-x");
    jorv::tools::Args args(static_cast<int>(argv.size()), const_cast<char**>(argv.data()),
                           "jorv-x [-o F] URL");
    std::string out;
    while (auto a = args.next()) {
        if (*a == "-o")
            out += "o=" + args.value() + " ";
        else if (a->starts_with("-"))
            args.fail("unknown option " + std::string(*a));
        else
            args.operand(*a);
    }
    return out + "url=" + args.url();
}

}  // namespace

TEST(Args, ValuesAndTheOneUrl) {
    EXPECT_EQ(read_args({"-o", "f", "http://h/"}), "o=f url=http://h/");
    // The word after -o is its value even when it looks like an option.
    EXPECT_EQ(read_args({"http://h/", "-o", "-x"}), "o=-x url=http://h/");
}

TEST(Args, ProblemsEndTheProgramWithTheUsage) {
    struct Case {
        std::vector<const char*> argv;
        const char* problem;
    };
    for (const Case& c : std::vector<Case>{
             {{"http://h/", "-o"}, "-o needs a value"},
             {{"http://a/", "http://b/"}, "only one URL"},
             {{"-o", "f"}, "no URL"},
             {{"-q", "http://h/"}, "unknown option -q"},
         }) {
        // The pattern is a regular expression, so the usage's brackets are escaped; the anchors
        // allow no other text on stderr.
        EXPECT_EXIT(read_args(c.argv), ::testing::ExitedWithCode(1),
                    std::string("^jorv-x: ") + c.problem + "\nusage: jorv-x \\[-o F\\] URL\n$")
            << c.problem;
    }
}
