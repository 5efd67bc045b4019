#pragma once
// Command-line helpers shared by the developer tools.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::tools {

// A plain unsigned decimal number; none for empty text, other characters or a value past 64 bits.
inline std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// A tool's arguments, read in order. A problem ends the program: exit status 1, with the problem and the
// usage line on stderr.
class Args {
  public:
    // `usage` starts with the tool's name: "jorv-get [-c N] ... URL".
    Args(int argc, char** argv, std::string_view usage) : argc_(argc), argv_(argv), usage_(usage) {}

    // The next argument; none after the last.
    std::optional<std::string_view> next() {
        if (i_ + 1 >= argc_) return std::nullopt;
        return argv_[++i_];
    }
    // The value of the option just read.
    std::string value() {
        if (i_ + 1 >= argc_) fail(std::string(argv_[i_]) + " needs a value");
        return argv_[++i_];
    }
    // An argument that is not an option: the one URL.
    void operand(std::string_view a) {
        if (!url_.empty()) fail("only one URL");
        url_ = a;
    }
    // The URL, once every argument is read.
    std::string url() const {
        if (url_.empty()) fail("no URL");
        return url_;
    }
    [[noreturn]] void fail(const std::string& problem) const {
        std::cerr << usage_.substr(0, usage_.find(' ')) << ": " << problem << "\nusage: " << usage_ << "\n";
        std::exit(1);
    }

  private:
    int argc_;
    char** argv_;
    std::string_view usage_;
    int i_ = 0;
    std::string url_;
};

}  // namespace jorv::tools
