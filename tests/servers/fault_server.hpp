#pragma once
// An HTTP/1.1 server for tests that serves what real servers won't: ranges ignored, shifted, unlabelled
// or wrapped in multipart bodies, files that change between requests, scripted answers (503 with
// Retry-After, 416 ...), Basic and Digest challenges that it really checks, redirect chains, early
// closes, stalls and chunked bodies.
//
//   jorv::testservers::FaultServer server;           // listens on 127.0.0.1, ephemeral port
//   server.route("/file", {.content = std::string(5000, 'x'), .etag = "\"v1\""});
//   auto url = server.url("/file");                  // http://127.0.0.1:PORT/file
//   auto other = server.url("/file", "localhost");   // same server under another host name
//   ... server.requests("/file")[0].header("Range") ...
//
// A route answers, in order: its scripted replies (one per request; status 0 passes it on), then a login
// challenge when the request does not carry valid credentials, then its redirect, then the file (version k
// for the k-th file answer; ranges as configured). Unknown paths get 404. The server stops in its destructor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::testservers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 200;  // 0: the route's own answer to this request, as if it were not scripted
    Headers headers{};
    std::string body{};  // sent with Content-Length
};

struct FileVersion {
    std::string content{};
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
};

struct Login {
    enum class Scheme { Basic, Digest };
    Scheme scheme = Scheme::Basic;
    std::string user{};
    std::string password{};
    std::string realm = "jorv-test";
    // Digest only:
    std::string algorithm = "MD5";            // sent as is; MD5, SHA-256 and their -sess forms are checked
    std::optional<std::string> qop = "auth";  // the offer, e.g. "auth,auth-int"; none: RFC 2069 style
    std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    std::optional<std::string> opaque{};
    bool rotate_nonce = false;  // every challenge carries a new nonce; only the latest is accepted
    // WWW-Authenticate values sent instead of the generated challenge (for odd or mixed challenges).
    std::vector<std::string> challenges{};
};

struct Route {
    // The file. `versions`, when not empty, replaces content/etag/last_modified: the k-th file answer
    // serves versions[min(k, size - 1)].
    std::string content{};
    std::optional<std::string> etag{};
    std::optional<std::string> last_modified{};
    std::vector<FileVersion> versions{};
    std::string content_type = "application/octet-stream";
    Headers extra_headers{};  // added to every file answer

    bool ranges = true;                // answer Range with 206; off: always the whole file with 200
    bool accept_ranges_header = true;  // send "Accept-Ranges: bytes" (and "none" when ranges are off)
    bool if_range = true;              // a stale If-Range gets the whole file
    std::int64_t range_shift = 0;      // serve (and announce) a range starting this far from the asked one
    bool shift_end = false;            // the shift moves the range's end too: the answer keeps its length
    // How a 206 tells its range: in Content-Range, not at all, or as the one part of a
    // multipart/byteranges body (whose part headers carry the Content-Range).
    enum class RangeForm { Labelled, Unlabelled, Multipart };
    RangeForm range_form = RangeForm::Labelled;
    bool total_unknown = false;  // Content-Range names the total as "*"
    bool chunked = false;        // chunked transfer coding, no Content-Length
    bool send_length = true;     // without it (and not chunked) the body ends with the connection

    std::optional<std::size_t> close_after{};  // body bytes sent before the connection is closed
    bool reset = false;                        // with close_after: reset instead of closed
    std::optional<std::size_t> stall_after{};  // body bytes sent before the server goes silent

    std::vector<Reply> script{};  // answers to the first requests, one each
    std::optional<Login> login{};
    std::optional<std::pair<int, std::string>> redirect{};  // status and Location (relative or absolute)
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
    Headers headers;
    std::string body;
    std::size_t connection = 0;                  // number of the connection it came on (from 1)
    std::chrono::steady_clock::time_point at{};  // when its head had arrived

    // The first value of a header (name without case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

class FaultServer {
  public:
    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t port() const;
    // "http://{host}:{port}{path}"; the server listens on 127.0.0.1 whatever name is used.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

    // Sets (or replaces, starting its counts over) the route of a path.
    void route(std::string path, Route route);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t connections() const;
    // Stalled answers whose client has closed the connection (how tests see a request abandoned).
    std::size_t stalls_abandoned() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace jorv::testservers
