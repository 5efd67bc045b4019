#pragma once
// What a request carries beside its address, as an add, a probe or a capture hands it over. The origin
// rule (core/net/http_headers.hpp) guards every field: the cookies, the login and the headers go only to
// the origin they came with, the referer is cut as browsers cut it, the post data goes to the address
// alone.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model.hpp"

namespace jorv::core {

using HeaderMap = std::map<std::string, std::string>;

struct RequestContext {
    std::optional<std::string> referer;
    std::optional<std::string> cookies;
    std::optional<std::string> user_agent;
    std::optional<HeaderMap> headers;
    std::optional<std::string> post_data;
    std::optional<std::string> user;
    std::optional<std::string> password;

    RequestContext& context() { return *this; }
    const RequestContext& context() const { return *this; }

    bool operator==(const RequestContext&) const = default;
};

// What `given` leaves out, taken from `earlier`; the login goes as a pair, so that a user never meets
// another's password.
inline void fill_missing(RequestContext& given, const RequestContext& earlier) {
    if (!given.referer) given.referer = earlier.referer;
    if (!given.cookies) given.cookies = earlier.cookies;
    if (!given.user_agent) given.user_agent = earlier.user_agent;
    if (!given.headers) given.headers = earlier.headers;
    if (!given.post_data) given.post_data = earlier.post_data;
    if (!given.user) {
        given.user = earlier.user;
        given.password = earlier.password;
    }
}

// The context's extra headers as a list in name order, the form a download's record keeps.
inline std::vector<std::pair<std::string, std::string>> header_list(const std::optional<HeaderMap>& headers) {
    if (!headers) return {};
    return {headers->begin(), headers->end()};
}

// A record keeps what came with its request but the password, which the secret store holds under
// "download:<id>"; its extra headers stay a list in name order, as stored records have them.
inline void keep_request(DownloadRecord& r, const RequestContext& request) {
    r.referer = request.referer;
    r.cookies = request.cookies;
    r.user_agent = request.user_agent;
    r.headers = header_list(request.headers);
    r.post_data = request.post_data;
    r.user = request.user;
}
// What the record's requests carry, without the password.
inline RequestContext request_of(const DownloadRecord& r) {
    RequestContext request;
    request.referer = r.referer;
    request.cookies = r.cookies;
    request.user_agent = r.user_agent;
    if (!r.headers.empty()) {
        request.headers.emplace();
        for (const auto& [name, value] : r.headers) request.headers->insert_or_assign(name, value);
    }
    request.post_data = r.post_data;
    request.user = r.user;
    return request;
}

}  // namespace jorv::core
