#pragma once
// Shared by the tests of transfer sources: a runtime that runs a coroutine to completion, bytes that show
// a shifted range, and what a source's first answer or a ranged open delivered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async.hpp"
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

// Bytes that differ from position to position, so a shifted range shows.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// What a request delivered: the first answer (for the whole file only), the bytes read, and the failure
// that ended it, if any (the request's, or the body's after `body`).
struct Fetched {
    std::optional<core::FirstResponse> first;
    std::string body;
    std::optional<core::FetchError> error;
    std::size_t largest_chunk = 0;
};

// The whole file from the first request without `from`, else the bytes from `from` on.
inline Task<Fetched> fetch(core::Source& s, std::optional<std::uint64_t> from = std::nullopt) {
    Fetched f;
    std::unique_ptr<core::Body> body;
    if (!from) {
        auto r = co_await s.first();
        if (!r) {
            f.error = r.error();
            co_return f;
        }
        f.first = r->first;
        body = std::move(r->second);
    } else {
        auto r = co_await s.open(*from, std::nullopt);
        if (!r) {
            f.error = r.error();
            co_return f;
        }
        body = std::move(*r);
    }
    for (;;) {
        auto piece = co_await body->chunk();
        if (!piece) {
            f.error = piece.error();
            co_return f;
        }
        if (!*piece) co_return f;
        f.largest_chunk = std::max(f.largest_chunk, (*piece)->size());
        f.body.append(reinterpret_cast<const char*>((*piece)->data()), (*piece)->size());
    }
}

}  // namespace jorv::tests
