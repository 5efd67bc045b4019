#pragma once
// What the segmented engine needs from a transfer source (HTTP, FTP, FTP through a proxy). The engine
// knows nothing about protocols: it asks a Source for the whole file or for a byte range and pulls
// the answer's data from a Body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/async.hpp"
#include "core/failure.hpp"
#include "core/net/body_sink.hpp"
#include "core/net/buffer_pool.hpp"

namespace jorv::core {

using common::Task;

// What the first request for the whole file told.
struct FirstResponse {
    std::optional<std::uint64_t> total_size;  // absent when the server did not tell
    bool resumable = false;                   // the server accepts ranged requests
    std::string final_url;                    // after redirects; for FTP the requested address
    std::optional<std::string> file_name;     // offered by the server (HTTP: Content-Disposition)
    std::optional<std::string> mime_type;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;  // as the server sent it

    bool operator==(const FirstResponse&) const = default;
};

// A transfer failure. Its kind decides how the engine reacts.
class FetchError {
  public:
    struct Transient {  // retried, counts an attempt
        Failure text;
    };
    struct RetryAfter {  // retried after the server's wait; the whole download pauses until then
        Failure text;
        std::chrono::nanoseconds wait{};
    };
    struct Fatal {  // not retried
        Failure text;
    };
    struct NoResume {};  // the server refused a ranged request
    struct Changed {     // the file changed on the server; progress must be discarded
        Failure text;
    };
    struct RangeComplete {};  // the requested range starts at or past the known end

    // In the order of the alternatives of `Detail`.
    enum class Kind : std::uint8_t { Transient, RetryAfter, Fatal, NoResume, Changed, RangeComplete };
    using Detail = std::variant<Transient, RetryAfter, Fatal, NoResume, Changed, RangeComplete>;

    FetchError(Transient e) : detail(std::move(e)) {}
    FetchError(RetryAfter e) : detail(std::move(e)) {}
    FetchError(Fatal e) : detail(std::move(e)) {}
    FetchError(NoResume e) : detail(e) {}
    FetchError(Changed e) : detail(std::move(e)) {}
    FetchError(RangeComplete e) : detail(e) {}

    static FetchError transient(Failure text) { return Transient{std::move(text)}; }
    static FetchError retry_after(Failure text, std::chrono::nanoseconds wait) {
        return RetryAfter{std::move(text), wait};
    }
    static FetchError fatal(Failure text) { return Fatal{std::move(text)}; }
    static FetchError no_resume() { return NoResume{}; }
    static FetchError changed(Failure text) {
        if (!text.has_kind()) text.kind = FailureKind::FileChanged;
        return Changed{std::move(text)};
    }
    static FetchError range_complete() { return RangeComplete{}; }

    template <class K>
    bool is() const {
        return std::holds_alternative<K>(detail);
    }
    template <class K>
    const K* get() const {
        return std::get_if<K>(&detail);
    }
    Kind kind() const { return static_cast<Kind>(detail.index()); }

    // The user text of the error.
    std::string message() const { return failure().text; }

    // The error with its kind: the user text, and what the pages word it by.
    Failure failure() const {
        struct Visitor {
            Failure operator()(const Transient& e) const { return e.text; }
            Failure operator()(const RetryAfter& e) const {
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.wait).count();
                return e.text.retold(e.text.text + " (retry after " + std::to_string(secs) + " s)");
            }
            Failure operator()(const Fatal& e) const { return e.text; }
            Failure operator()(const NoResume&) const {
                return Failure(FailureKind::RangesRefused, "the server does not support resuming");
            }
            Failure operator()(const Changed& e) const {
                return e.text.has_kind() ? e.text : Failure(FailureKind::FileChanged, e.text.text);
            }
            Failure operator()(const RangeComplete&) const {
                return Failure::words("range already complete");
            }
        };
        return std::visit(Visitor{}, detail);
    }

    Detail detail;
};

static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(FetchError::Kind::RangeComplete),
                                              FetchError::Detail>,
                   FetchError::RangeComplete>);
static_assert(std::variant_size_v<FetchError::Detail> == 6);

// The data of one response, used by one task at a time. Destroying it closes its connection.
// chunk() may be abandoned through asio's per-operation cancellation (`op || timer`,
// `op || token.wait()`); the body then stays destroyable, but it is not to be read any further.
class Body {
  public:
    virtual ~Body() = default;
    // A piece of data, nothing at the end of the data, or the failure. An empty piece may occur.
    virtual Task<std::expected<std::optional<Chunk>, FetchError>> chunk() = 0;
    // Sends the bytes to `sink` as they arrive, where the body can (see `http::Response::send_to`);
    // chunk() then also ends with an empty piece when the sink took bytes. False: nothing changed.
    virtual bool send_to(std::shared_ptr<BodySink> /*sink*/) { return false; }
    // The caller reads only after other work: the body may gather its bytes meanwhile.
    virtual void read_ahead() {}
};

using FirstResult = std::pair<FirstResponse, std::unique_ptr<Body>>;

// A transfer source for one download, shared by the driver and every connection worker: every
// operation may run concurrently with the others.
class Source {
  public:
    virtual ~Source() = default;
    // Requests the whole file from the start.
    virtual Task<std::expected<FirstResult, FetchError>> first() = 0;
    // Requests bytes from..to inclusive (to the end when `to` is absent). The body delivers exactly
    // the bytes starting at `from`, or the call fails (NoResume, Changed, Transient; RangeComplete
    // when `from` is at or past the known end).
    virtual Task<std::expected<std::unique_ptr<Body>, FetchError>> open(std::uint64_t from,
                                                                        std::optional<std::uint64_t> to) = 0;
    // Remembers the size and validators of the first response for later open() calls.
    virtual void set_known(std::optional<std::uint64_t> size, FirstResponse first) = 0;
};

}  // namespace jorv::core
