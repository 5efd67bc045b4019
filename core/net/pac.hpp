#pragma once
// Proxy auto-config: the script runtime (two worker threads, each with its own Duktape heap), the
// lookup through the script with its answer cache, and fetching the script.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"

namespace jorv::core::http {
class ClientBuilder;
struct TestHooks;
}  // namespace jorv::core::http

namespace jorv::core::pac {

// A point on CLOCK_MONOTONIC (immune to wall-clock changes), or empty. The worker that owns a slot
// fills it before a script run and empties it afterwards; only that thread touches it.
using DeadlineSlot = std::shared_ptr<std::optional<timespec>>;

// True when the slot holds a point and the monotonic clock reads at or after it.
bool deadline_passed(const DeadlineSlot& deadline);

// One entry of a script's answer.
struct PacProxy {
    enum class Kind { Direct, Http, Https, Socks4, Socks5 };
    Kind kind = Kind::Direct;
    std::string host;  // IPv6 without brackets; empty for Direct
    std::uint16_t port = 0;

    bool operator==(const PacProxy& o) const {
        return kind == o.kind && (kind == Kind::Direct || (host == o.host && port == o.port));
    }
    // "http://h:p", "https://h:p", "socks4a://h:p", "socks5h://h:p"; none for Direct.
    std::optional<std::string> to_proxy_url() const;
};

// The script's answer text as a list: never empty, no duplicates, [Direct] when nothing is usable.
std::vector<PacProxy> parse_pac_result(std::string_view text);

// The time limits of the runtime and the lookup. Tests shrink them; the program uses the defaults.
struct Timing {
    std::chrono::milliseconds load_deadline{5000};  // top-level code of the script
    std::chrono::milliseconds load_wait{6000};      // each wait for a worker's load outcome
    std::chrono::milliseconds budget{2000};         // one lookup's run time
    std::chrono::milliseconds queued_limit{8000};   // a job not taken by then is not run
    std::chrono::milliseconds reply_margin{8500};   // the caller waits budget + this
    std::chrono::milliseconds answer_ttl{60000};
    std::chrono::milliseconds timeout_ttl{5000};  // after "script timed out"
};

// The resolver: a shared handle on two script workers and the answer cache. When the last copy goes,
// the workers end by themselves.
class Pac {
  public:
    // Starts the workers and loads the script in each; blocks until both loaded, or the first failure.
    static std::expected<Pac, std::string> from_script(std::string_view script, const Timing& timing = {});

    // Which proxies the script names for an address. Blocking (at most budget + reply margin); never
    // fails: failures are logged and answered DIRECT.
    std::vector<PacProxy> find_proxy(const common::url::Url& address) const;
    // The first entry as a proxy address; none for a direct connection.
    std::optional<common::url::Url> first_proxy_url(const common::url::Url& address) const;

    struct Inner;

  private:
    explicit Pac(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Host functions' helpers, exposed for their tests.
// Every address of a name: IPv4 before IPv6 (resolver order kept within each), neighbours deduplicated.
std::vector<std::string> dns_resolve_all(std::string_view host);
// The local address outgoing traffic would leave from; "127.0.0.1" when there is none.
std::string my_ip_address();

// The script text for the configured address (an http, https or file URL, or a local path). Blocking.
// Texts are cached for 600 s per address; failures are not cached.
std::expected<std::string, std::string> load_pac(std::string_view address);

// Ends every fetch of a script in flight (the program is quitting); they fail with a text of their own.
void abort_fetches();

// The body of a chunked answer, decoded.
std::expected<std::string, std::string> dechunk(std::string_view body);
// Script bytes to text: a byte order mark chooses UTF-8, UTF-16LE or UTF-16BE; valid UTF-8 stays;
// anything else is windows-1252.
std::string decode_script(std::string_view bytes);

// The largest script accepted.
inline constexpr std::size_t max_script_size = 8 * 1024 * 1024;

// What the tests may change about fetching scripts over https; reachable from the tests' hook only.
class FetchHooks {
  public:
    // Applied to the builder of every https fetch of a script; empty unless a test set it.
    static std::function<void(http::ClientBuilder&)> builder_hook();

  private:
    friend struct http::TestHooks;
    static void set_builder_hook(std::function<void(http::ClientBuilder&)> hook);
    // The limit of one whole fetch (30 s).
    static void set_fetch_limit(std::chrono::milliseconds limit);
};

}  // namespace jorv::core::pac
