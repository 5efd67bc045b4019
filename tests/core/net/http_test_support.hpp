#pragma once
// Shared by the HTTP tests, besides the runtime and bytes of tests/support/sources.hpp: small readers of
// answers, a proxy-free environment and a direct client.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/net/source.hpp"
#include "tests/support/sources.hpp"

namespace jorv::tests {

using common::Task;

inline std::string text_of(const core::Chunk& c) {
    return std::string(reinterpret_cast<const char*>(c.data()), c.size());
}

// The whole body, or the error's message prefixed with "error: ".
inline Task<std::string> read_body(core::Body& body) {
    std::string out;
    for (;;) {
        auto piece = co_await body.chunk();
        if (!piece) co_return "error: " + piece.error().message();
        if (!*piece) co_return out;
        out += text_of(**piece);
    }
}

inline Task<std::string> read_response(core::http::Response& r) {
    std::string out;
    for (;;) {
        auto piece = co_await r.next();
        if (!piece) co_return "error: " + piece.error().message;
        if (!*piece) co_return out;
        out += text_of(**piece);
    }
}

// The first response's body, or "error: " and the message.
inline Task<std::string> fetch_first(std::shared_ptr<core::HttpSource> s) {
    auto r = co_await s->first();
    if (!r) co_return "error: " + r.error().message();
    co_return co_await read_body(*r->second);
}

// The test process's proxy environment, emptied for the test and put back after it.
class EnvGuard {
  public:
    EnvGuard() {
        for (const char* n : names)
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
        for (const char* n : names) unsetenv(n);
    }
    ~EnvGuard() {
        for (const char* n : names) unsetenv(n);
        for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    static constexpr const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

inline core::http::Client direct_client() {
    core::http::ClientBuilder b;
    b.no_proxy();
    return *b.build();
}

}  // namespace jorv::tests
