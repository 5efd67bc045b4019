#pragma once
// Shared by the HTTP tests: a runtime to run coroutines on, and small readers of answers.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "core/net/http.hpp"
#include "core/net/http_source.hpp"
#include "core/net/source.hpp"
#include "core/rt.hpp"

namespace jorv::tests {

using common::Task;

class Loop {
  public:
    Loop() : rt_(core::rt::Runtime::create(2, 1)) {}
    ~Loop() { rt_->shutdown(); }

    // Runs a coroutine to completion and hands back its result.
    template <class T>
    T run(Task<T> task) {
        return core::rt::block_on(*rt_, std::move(task));
    }

  private:
    std::shared_ptr<core::rt::Runtime> rt_;
};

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

// Bytes that differ from position to position, so a shifted range shows.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

}  // namespace jorv::tests
