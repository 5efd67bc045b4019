/*
 * Sorts a failed download under one short name from a fixed list. A failure with a kind is counted
 * by that kind; one without is judged by its words. The text route blanks out addresses and paths,
 * lowers the case and then runs tests in a set order, where the first match wins. The kind route
 * hands a kept status code back to the text route, so both agree on HTTP names. The patterns are
 * function-local statics, compiled on first use and shared by later calls.
 */
#include "core/stats/categories.hpp"

#include <re2/re2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

namespace jorv::core::stats {
namespace {

const RE2& os_error() {
    static const RE2 re(R"(os error (\d+))");
    return re;
}
const RE2& http_status() {
    // Matches lower-cased text such as "http 404", "http error: 503" or "http404". The closing \b
    // refuses longer numbers, so "http 4040" gives no status.
    static const RE2 re(R"(\bhttp(?: error)?:? ?(\d{3})\b)");
    return re;
}
const RE2& tls() {
    // Only "tls" and "ssl" must stand as whole words; the other phrases match inside longer words
    // too.
    static const RE2 re(R"(\b(tls|ssl)\b|certificate|handshake|invalid peer|unknownissuer)");
    return re;
}
const RE2& address() {
    static const RE2 re(R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s)\]')"
                        "\""
                        R"(>]*)");
    return re;
}
const RE2& path() {
    // Group 1 is the character before the path, which the replacement puts back. A slash inside a
    // word, as in "and/or", starts no path because a line start, space, quote, bracket or "=" must
    // come first.
    static const RE2 re(R"((^|[\s(')"
                        "\""
                        "`"
                        R"(=])(?:[a-zA-Z]:[\\/]|\\\\|~?/)[^\s')"
                        "\""
                        "`"
                        R"()]*)");
    return re;
}

// Linux's error numbers.
std::optional<std::string_view> hint_of(int err) {
    // A number not listed gives no hint, which leaves the choice to the phrases in the text.
    switch (err) {
        case 1:   // EPERM
        case 13:  // EACCES
            return "permission_denied";
        case 16:  // EBUSY
        case 26:  // ETXTBSY
            return "file_in_use";
        case 28:   // ENOSPC
        case 122:  // EDQUOT
            return "disk_full";
        case 32:   // EPIPE
        case 103:  // ECONNABORTED
        case 104:  // ECONNRESET
            return "connection_reset";
        case 101:  // ENETUNREACH
        case 111:  // ECONNREFUSED
        case 113:  // EHOSTUNREACH
            return "connect";
        case 110:  // ETIMEDOUT
            return "timeout";
        default:
            return std::nullopt;
    }
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::string lower(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

}  // namespace

bool is_category(std::string_view name) {
    return std::find(kCategories.begin(), kCategories.end(), name) != kCategories.end();
}

std::string categorize(std::string_view raw, bool site) {
    // Names go before any word is tested, since a file or host name could pick the category.
    // "cannot open /v/ffmpeg.log: access denied" would count as ffmpeg; with the path gone it is
    // permission_denied. Lowering comes before the remaining patterns and phrases, which are
    // written in lower case.
    std::string text(raw);
    RE2::GlobalReplace(&text, address(), " ");
    RE2::GlobalReplace(&text, path(), "\\1 ");
    text = lower(text);

    std::optional<std::string_view> hint;
    std::string number;
    if (RE2::PartialMatch(text, os_error(), &number)) {
        int err = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), err);
        // The hint needs the whole number to fit an int; an overflowing one gives no hint and is
        // no error.
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) hint = hint_of(err);
    }
    auto hinted = [&hint](std::string_view c) { return hint && *hint == c; };

    // Order decides when several phrases occur: "ffmpeg: no space left" counts as ffmpeg.
    if (contains_any(text, {"ffmpeg", "postprocessing"})) return "ffmpeg";
    if (hinted("disk_full") ||
        contains_any(text, {"not enough disk space", "no space left", "not enough space on the disk",
                            "disk is full", "disk full", "quota exceeded"}))
        return "disk_full";
    if (hinted("permission_denied") || contains_any(text, {"permission denied", "access is denied",
                                                           "access denied", "operation not permitted"}))
        return "permission_denied";
    if (hinted("file_in_use") ||
        contains_any(text, {"being used by another process", "used by another program", "resource busy",
                            "text file busy", "lock violation"}))
        return "file_in_use";
    // Local causes are tested above, so a site download that filled the disk is still disk_full.
    // Whatever is left of a site download ends here and never reaches the network tests.
    if (site) return "site_video";
    std::string status;
    if (RE2::PartialMatch(text, http_status(), &status)) {
        // The pattern captured exactly three digits, so stoi cannot throw.
        int code = std::stoi(status);
        switch (code) {
            case 401:
            case 403:
            case 404:
            case 410:
            case 416:
            case 429:
                return "http_" + status;
            default:
                // A code outside 400 to 599, such as 302, returns nothing here and goes on to the
                // word tests below.
                if (code >= 400 && code <= 499) return "http_4xx";
                if (code >= 500 && code <= 599) return "http_5xx";
        }
    }
    // Specific causes come before "connect", because a wrapped message names both: "error trying
    // to connect: dns error" must become dns.
    if (RE2::PartialMatch(text, tls())) return "tls";
    if (contains_any(text, {"dns error", "lookup address", "name or service not known",
                            "nodename nor servname", "no such host", "name resolution", "could not resolve",
                            "failed to resolve", "getaddrinfo"}))
        return "dns";
    if (hinted("timeout") || contains_any(text, {"timed out", "timeout", "did not answer"})) return "timeout";
    if (hinted("connection_reset") ||
        contains_any(text, {"connection reset", "reset by peer", "forcibly closed", "broken pipe",
                            "connection closed", "connection aborted", "unexpected eof",
                            "unexpected end of file", "incomplete message", "connection lost"}))
        return "connection_reset";
    if (hinted("connect") ||
        contains_any(text, {"error trying to connect", "connection refused", "actively refused",
                            "connect failed", "failed to connect", "network is unreachable",
                            "no route to host", "host is unreachable", "tcp connect"}))
        return "connect";
    return "other";
}

namespace {

// A status's category by its code; the kind's own when the code was not kept.
std::string http_category(const Failure& failure, std::string_view fallback) {
    if (auto code = failure.values.find("code"); code != failure.values.end()) {
        // With code "503" the text "HTTP 503" yields http_5xx, whatever the kind's fallback. Code
        // "302" yields "other", so the fallback is used.
        auto by_code = categorize("HTTP " + code->second, false);
        if (by_code != "other") return by_code;
    }
    return std::string(fallback);
}

std::string kind_category(const Failure& failure, bool site) {
    // Two switches with the site check between them keep the order of the text route: disk and
    // permission failures keep their own name even for a site download, the rest become
    // site_video.
    switch (failure.kind) {
        case FailureKind::DiskFull:
        case FailureKind::NoSpace:
            return "disk_full";
        case FailureKind::NoPermission:
            return "permission_denied";
        default:
            break;
    }
    if (site) return "site_video";
    switch (failure.kind) {
        case FailureKind::HttpNotFound:
            return http_category(failure, "http_404");
        case FailureKind::HttpForbidden:
            return http_category(failure, "http_403");
        case FailureKind::HttpUnauthorized:
            return http_category(failure, "http_401");
        case FailureKind::HttpServerError:
            return http_category(failure, "http_5xx");
        case FailureKind::HttpStatus:
            return http_category(failure, "other");
        case FailureKind::TlsUntrusted:
        case FailureKind::TlsFailed:
            return "tls";
        case FailureKind::NameNotFound:
            return "dns";
        case FailureKind::TimedOut:
            return "timeout";
        case FailureKind::Refused:
            return "connect";
        default:
            return "other";
    }
}

}  // namespace

// Words are all a failure of no kind has; one of a kind is counted by it, whatever its words say.
std::string categorize_failure(const Failure& failure, bool site) {
    if (!failure.has_kind()) return categorize(failure.text, site);
    return kind_category(failure, site);
}

}  // namespace jorv::core::stats
