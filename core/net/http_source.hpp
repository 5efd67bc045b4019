#pragma once
// The transfer source for http:// and https:// addresses. Every ranged answer is checked so strictly
// that a connection only ever writes bytes that belong at its offset of the very same file.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http.hpp"
#include "core/net/source.hpp"
#include "core/rt_locked.hpp"

namespace jorv::core::http_source {

struct HttpSourceArgs {
    std::optional<std::uint64_t> size;     // the total size already known
    http::HeaderMap headers;               // base headers of the download
    std::string url;                       // the download's own address, without user info
    std::optional<std::string> final_url;  // where the last run ended up after redirects
    std::optional<std::string> post_data;
    std::optional<std::string> cookies;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    http::Client client;
};

struct ByteRange {
    std::uint64_t from = 0;
    std::optional<std::uint64_t> to;  // inclusive; absent: to the end
};

class HttpBody : public Body {
  public:
    explicit HttpBody(http::Response response) : response_(std::move(response)) {}
    Task<std::expected<std::optional<Chunk>, FetchError>> chunk() override;
    bool send_to(std::shared_ptr<BodySink> sink) override {
        response_.send_to(std::move(sink));
        return true;
    }
    void read_ahead() override { response_.read_ahead(); }
    const http::Response& response() const { return response_; }

  private:
    http::Response response_;
};

// How a 206 is not the one range from `from` that was asked for.
struct RangeFault {
    enum class Kind { Several, Unlabelled, Elsewhere };
    Kind kind = Kind::Unlabelled;
    std::uint64_t start = 0;  // Elsewhere: where its bytes begin
};
// The verdict every ranged answer goes through before a byte of it is written, from where its
// Content-Range starts (none without one) and whether its body is multipart/byteranges.
std::optional<RangeFault> range_fault(std::optional<std::uint64_t> start, bool multipart, std::uint64_t from);
// That verdict on an HTTP answer, in words; nothing when the answer is the range.
std::optional<std::string> off_range(const http::ResponseMeta& meta, std::uint64_t from);

// Whether one server's ranges are still trusted. One answer that is not the range asked for may be a
// passing fault of a cache on the way; a second one means its ranges cannot be trusted.
class RangeTrust {
  public:
    // Notes a ranged answer that is not the range asked for; true once ranges cannot be trusted.
    bool misplaced() {
        if (misplaced_.fetch_add(1) + 1 >= 2) untrusted_ = true;
        return untrusted_.load();
    }
    void revoke() { untrusted_ = true; }
    bool trusted() const { return !untrusted_.load(); }

  private:
    std::atomic<std::uint32_t> misplaced_{0};
    std::atomic<bool> untrusted_{false};
};

class HttpSource : public Source {
  public:
    explicit HttpSource(HttpSourceArgs args);

    Task<std::expected<FirstResult, FetchError>> first() override;
    Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                std::optional<std::uint64_t> to) override;
    void set_known(std::optional<std::uint64_t> size, FirstResponse first) override;

    std::expected<http::Request, FetchError> build(const std::string& url, std::optional<ByteRange> range,
                                                   bool with_if_range) const;
    // Sends a request and answers a 401 with the download's login when its own host asks for it.
    Task<std::expected<http::Response, FetchError>> send(std::string url, std::optional<ByteRange> range,
                                                         bool with_if_range);

  private:
    // The first request, ranged (bytes=0-) unless ranges are no longer trusted; a 416 to the range is
    // asked again without one.
    Task<std::expected<http::Response, FetchError>> ask_whole(bool ranged);
    http::HeaderMap headers_;
    std::string url_;
    std::optional<std::string> post_data_;
    std::optional<http::Address> origin_;  // the download's own address: logins and cookies go only there
    std::unique_ptr<http::Auth> auth_;
    std::optional<std::string> cookie_;
    http::Client client_;

    rt::Locked<std::string> range_url_;
    rt::Locked<std::optional<std::string>> if_range_;
    rt::Locked<std::optional<std::string>> known_etag_;
    rt::Locked<std::optional<std::string>> known_last_modified_;
    rt::Locked<std::optional<std::uint64_t>> known_size_;
    std::atomic<bool> fell_back_{false};
    std::atomic<bool> challenged_{false};  // the download's origin asked for the login
    // Once its ranges are not trusted, every later request of this source asks for the whole file, as
    // from a server that refuses ranges.
    RangeTrust trust_;
};

// The validator for If-Range: a strong entity tag, else the last-modified text.
std::optional<std::string> pick_validator(const std::optional<std::string>& etag,
                                          const std::optional<std::string>& last_modified);
// The error for an unwanted status.
FetchError status_error(const http::ResponseMeta& meta);
// The error for a failure of the HTTP client.
FetchError map_client_error(const http::ClientError& error);

// Source arguments for an address that may carry user information: the login moves out of the
// address, so it goes through the login exchange and never on the wire as written.
HttpSourceArgs args_for_address(std::string_view address);
// Source arguments for `address` with what `request` carries: its base headers (its own user agent, else
// `default_agent`), cookies, post data and login. User information in the address is left out of it.
HttpSourceArgs args_for(const RequestContext& request, std::string_view address,
                        std::string_view default_agent);

}  // namespace jorv::core::http_source

namespace jorv::core {
using http_source::HttpBody;
using http_source::HttpSource;
using http_source::HttpSourceArgs;
}  // namespace jorv::core
