#pragma once
// What went wrong, for the caller that acts on it and for the people who read it: a kind, its values and a
// text. A failure nothing tells apart is of the kind Failed and its text is all there is. Every other kind
// is in kFailureKinds with the sentence the pages word it by (a key of core/texts.hpp's table, translated
// in every language) and travels beside the text through every door: the pages' wire, jorv-cmd, the
// download's record. The page contract names the kinds from this table, so a page tells a failure by its
// kind, never by its words; code here does the same (`is`).
//
// The text stays the English words the failure was always given (the log, jorv-cmd, an older page read
// them); the values are what the sentence names (`code`, `host`, `needed`, `free`) and the technical
// `detail` shown once after it.
//
// A Failure is never a string: words alone are made one by `words` (of the kind Failed) and read back by
// `.text`, so the compiler finds every place that meets one and each keeps its kind.
#include <array>
#include <cerrno>
#include <expected>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace jorv::core {

enum class FailureKind {
    Failed,            // any failure nothing tells apart by its kind
    ServicePaused,     // the service lock holds: nothing is added, started or grabbed
    HttpNotFound,      // 404, 410 {code}
    HttpForbidden,     // 403 {code}
    HttpUnauthorized,  // 401, 407 {code}
    HttpServerError,   // 5xx {code}
    HttpStatus,        // any other status that ends a request {code}
    NameNotFound,      // the server's name does not resolve {host}
    Refused,           // nothing listens, or the connection was refused
    TimedOut,          // the server did not answer in time
    TlsUntrusted,      // the server's certificate is not trusted
    TlsFailed,         // the secure connection could not be set up
    TooManyRedirects,  // the redirect limit was reached
    FileNotFound,      // an FTP server has no such file (550)
    LoginRefused,      // an FTP server refused the user name or password (530)
    FileMissing,       // a finished file is no longer where it was saved {path}
    DiskFull,          // the free-space check: {needed} and {free} in MB
    NoSpace,           // a write found the disk full; the size is not known
    NoPermission,      // the folder or file may not be written
    FileChanged,       // the file changed on the server while it was fetched
    RangesRefused,     // the server refused ranged requests where they were needed
    Cancelled,         // the user or the program cancelled the work
};

struct FailureKindName {
    FailureKind kind;
    std::string_view name;  // as the pages, jorv-cmd and the stored record name it
    std::string_view text;  // the one text every door answers with; empty for a kind whose texts vary
    std::string_view key;   // the sentence the pages show, a key of core/texts.hpp; empty for Failed
};

// clang-format off
inline constexpr auto kFailureKinds = std::to_array<FailureKindName>({
    {FailureKind::Failed, "failed", "", ""},
    {FailureKind::ServicePaused, "servicePaused", "Jorv is paused: work is in progress",
     "Jorv is paused: work is in progress"},
    {FailureKind::HttpNotFound, "httpNotFound", "", "Page not found (HTTP {code})"},
    {FailureKind::HttpForbidden, "httpForbidden", "", "The server refused access (HTTP {code})"},
    {FailureKind::HttpUnauthorized, "httpUnauthorized", "", "The server asks for a user name and password (HTTP {code})"},
    {FailureKind::HttpServerError, "httpServerError", "", "The server had an error (HTTP {code})"},
    {FailureKind::HttpStatus, "httpStatus", "", "The server answered with an error (HTTP {code})"},
    {FailureKind::NameNotFound, "nameNotFound", "", "Could not find the server {host}"},
    {FailureKind::Refused, "refused", "", "Could not connect to the server"},
    {FailureKind::TimedOut, "timedOut", "", "The server did not answer in time"},
    {FailureKind::TlsUntrusted, "tlsUntrusted", "", "The server's certificate is not trusted"},
    {FailureKind::TlsFailed, "tlsFailed", "", "Could not set up a secure connection to the server"},
    {FailureKind::TooManyRedirects, "tooManyRedirects", "", "The server redirected too many times"},
    {FailureKind::FileNotFound, "fileNotFound", "", "The file was not found on the server"},
    {FailureKind::LoginRefused, "loginRefused", "", "The server refused the user name or password"},
    {FailureKind::FileMissing, "fileMissing", "", "{path} does not exist"},
    {FailureKind::DiskFull, "diskFull", "", "Not enough space on the disk: {needed} MB needed, {free} MB free"},
    {FailureKind::NoSpace, "noSpace", "", "The disk is full"},
    {FailureKind::NoPermission, "noPermission", "", "No permission to write to the folder"},
    {FailureKind::FileChanged, "fileChanged", "", "The file changed on the server"},
    {FailureKind::RangesRefused, "rangesRefused", "", "The server does not allow resuming the download"},
    {FailureKind::Cancelled, "cancelled", "", "Cancelled"},
});
// clang-format on

constexpr const FailureKindName& failure_kind_name(FailureKind kind) {
    for (const auto& k : kFailureKinds) {
        if (k.kind == kind) return k;
    }
    return kFailureKinds.front();
}

// The kind a stored or sent name names; Failed for a name no kind has (a later program's).
constexpr FailureKind failure_kind_named(std::string_view name) {
    for (const auto& k : kFailureKinds) {
        if (k.name == name) return k.kind;
    }
    return FailureKind::Failed;
}

using FailureValues = std::map<std::string, std::string>;

struct Failure {
    FailureKind kind = FailureKind::Failed;
    std::string text;
    FailureValues values;  // what the kind's sentence names; `detail`: the technical words after it

    Failure() = default;
    Failure(FailureKind k, std::string t, FailureValues v = {})
        : kind(k), text(std::move(t)), values(std::move(v)) {}
    // Words alone: a failure nothing tells apart by its kind.
    static Failure words(std::string t) { return Failure(FailureKind::Failed, std::move(t)); }

    // A kind other than Failed: one something acts on, which travels beside the text.
    bool has_kind() const { return kind != FailureKind::Failed; }
    bool is(FailureKind k) const { return kind == k; }

    // The same failure with another English text: a caller that puts words before it keeps its kind.
    Failure retold(std::string t) const { return Failure(kind, std::move(t), values); }

    bool operator==(const Failure&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.text; }
};

// A failure of a kind with its one text.
inline std::unexpected<Failure> refuse(FailureKind kind) {
    return std::unexpected(Failure(kind, std::string(failure_kind_name(kind).text)));
}

// The kind an HTTP status that ends a request is, by its class.
constexpr FailureKind http_status_kind(unsigned status) {
    if (status == 404 || status == 410) return FailureKind::HttpNotFound;
    if (status == 403) return FailureKind::HttpForbidden;
    if (status == 401 || status == 407) return FailureKind::HttpUnauthorized;
    if (status >= 500 && status <= 599) return FailureKind::HttpServerError;
    return FailureKind::HttpStatus;
}

// The kind of a C library error number met writing or creating a file; Failed for any other.
constexpr FailureKind file_error_kind(int err) {
    if (err == ENOSPC || err == EDQUOT) return FailureKind::NoSpace;
    if (err == EACCES || err == EPERM || err == EROFS) return FailureKind::NoPermission;
    return FailureKind::Failed;
}

}  // namespace jorv::core
