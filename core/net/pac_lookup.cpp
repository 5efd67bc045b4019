// Asking the script which proxy an address takes: the arguments it sees, the answer cache, the wait
// for a worker under its limits, and reading the answer text.
#include <charconv>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/text_encoding.hpp"
#include "common/utf8.hpp"
#include "core/net/pac_runtime.hpp"

namespace jorv::core::pac {

namespace {

constexpr std::size_t cache_limit = 2048;

// Splits at runs of Unicode white space.
std::vector<std::string_view> tokens(std::string_view piece) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, start = std::string_view::npos;
    while (pos < piece.size()) {
        std::size_t at = pos;
        // Decoding moves `pos` past the whole character, which may be several bytes long, so `at`
        // keeps where it began. A word's end is cut there and not inside the white space.
        char32_t c = common::utf8::next(piece, pos);
        bool space = common::text::is_white_space(c);
        if (space && start != std::string_view::npos) {
            out.push_back(piece.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(piece.substr(start));
    return out;
}

// One leading plus sign is accepted, then only digits. "+8080" gives 8080, while "+", "80a" and
// "70000" give nothing, the last because it does not fit in 16 bits.
std::optional<std::uint16_t> read_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return port;
}

// Host and port of an entry's address, with the kind's default port.
std::optional<std::pair<std::string, std::uint16_t>> read_address(std::string_view text,
                                                                  std::uint16_t default_port) {
    // A scheme in front is dropped without being looked at; the entry's keyword alone decides the
    // kind of proxy.
    if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // In brackets the colons belong to the address, so the port is looked for only behind the
    // closing one: "[::1]:3128" gives "::1" and 3128, "[::1]" the default port.
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        std::string host(text.substr(1, close - 1));
        auto rest = text.substr(close + 1);
        if (rest.empty()) return std::pair{host, default_port};
        if (rest.front() != ':') return std::nullopt;
        auto port = read_port(rest.substr(1));
        if (!port) return std::nullopt;
        return std::pair{host, *port};
    }
    // More than one colon without brackets is taken as a bare IPv6 address, so "fe80::1" is a host
    // with the default port, not host "fe80:" with port 1. A single colon, as in "proxy:3128",
    // splits host and port.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
        return std::pair{std::string(text), default_port};
    auto port = read_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), *port};
}

}  // namespace

std::optional<std::string> PacProxy::to_proxy_url() const {
    const char* scheme = nullptr;
    switch (kind) {
        case Kind::Direct:
            return std::nullopt;
        case Kind::Http:
            scheme = "http";
            break;
        case Kind::Https:
            scheme = "https";
            break;
        // Both SOCKS kinds let the proxy resolve the destination's name.
        case Kind::Socks4:
            scheme = "socks4a";
            break;
        case Kind::Socks5:
            scheme = "socks5h";
            break;
    }
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

// Unusable entries are skipped one by one, and the result is never empty. "PROXY a:3128; FOO x;
// SOCKS b" gives a on 3128 as HTTP and b on 1080 as SOCKS5, with the unknown FOO left out.
std::vector<PacProxy> parse_pac_result(std::string_view text) {
    struct Keyword {
        const char* word;
        PacProxy::Kind kind;
        std::uint16_t port;
    };
    static const Keyword keywords[] = {
        {"PROXY", PacProxy::Kind::Http, 80},      {"HTTP", PacProxy::Kind::Http, 80},
        {"HTTPS", PacProxy::Kind::Https, 443},    {"SOCKS", PacProxy::Kind::Socks5, 1080},
        {"SOCKS5", PacProxy::Kind::Socks5, 1080}, {"SOCKS4", PacProxy::Kind::Socks4, 1080},
        {"DIRECT", PacProxy::Kind::Direct, 0},
    };
    std::vector<PacProxy> out;
    std::size_t start = 0;
    // The bound includes text.size() so that text ending in a semicolon gets one last empty piece,
    // which is skipped. After the final piece `start` is size + 1 and the loop ends.
    while (start <= text.size()) {
        auto end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        auto words = tokens(text.substr(start, end - start));
        start = end + 1;
        if (words.empty()) continue;
        auto word = common::text::ascii_upper(words[0]);
        const Keyword* k = nullptr;
        for (const auto& kw : keywords)
            if (word == kw.word) k = &kw;
        if (!k) continue;
        PacProxy entry{k->kind, {}, 0};
        if (k->kind != PacProxy::Kind::Direct) {
            // A proxy keyword needs an address after it; further words in the same entry are
            // ignored.
            if (words.size() < 2) continue;
            auto address = read_address(words[1], k->port);
            if (!address) continue;
            entry.host = std::move(address->first);
            entry.port = address->second;
            // An entry no proxy address can be made of is skipped, so the next one is used.
            auto url = entry.to_proxy_url();
            if (entry.host.empty() || !url) continue;
            auto parsed = common::url::parse(*url);
            if (!parsed || parsed->hostname().empty()) continue;
        }
        // A repeated proxy keeps its first place, so the script's order of preference stays as it
        // was and no proxy is listed twice.
        if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
    }
    // An empty answer, or one with nothing usable in it, means a direct connection.
    if (out.empty()) out.push_back(PacProxy{});
    return out;
}

// Every way out returns at least one entry, and a failing script leads to a direct connection, not
// to an error. The call may block while a worker evaluates the script, but no longer than the
// budget plus the margin.
std::vector<PacProxy> Pac::find_proxy(const common::url::Url& address) const {
    using namespace std::chrono;
    using detail::Clock;
    const std::vector<PacProxy> direct{PacProxy{}};
    if (!address.has_host() || address.hostname().empty()) return direct;

    // The script gets an IPv6 host without its brackets, while the URL passed beside it keeps
    // them.
    std::string host(address.hostname());
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();

    // Never the user info; for secure origins neither path nor query, so one origin is one entry.
    std::string url = std::string(address.protocol()) + "//" + std::string(address.host());
    if (address.scheme() == "https" || address.scheme() == "wss") {
        url += "/";
    } else {
        url += address.pathname();
        if (auto q = address.query()) url += "?" + std::string(*q);
    }

    auto& inner = *inner_;
    {
        std::lock_guard lock(inner.cache_mutex);
        auto it = inner.cache.find(url);
        if (it != inner.cache.end() && it->second.expires > Clock::now()) return it->second.list;
    }

    const Timing& t = inner.timing;
    // Held by a shared pointer that also goes to the job's sender, since the wait below may give
    // up before a worker answers.
    auto reply = std::make_shared<detail::Reply>();
    // Starts out as a queued failure, so a wait that ends without any reply is treated like a job
    // that never got its turn and is not cached.
    detail::Answer answer = std::unexpected(detail::Failure::queued());
    if (!inner.jobs->push(
            detail::Job{detail::ReplySender(reply), url, host, Clock::now() + t.queued_limit, t.budget})) {
        answer = std::unexpected(detail::Failure::gone());
    } else if (auto got = reply->wait_until(Clock::now() + t.budget + t.reply_margin)) {
        answer = std::move(*got);
    }

    std::vector<PacProxy> list;
    milliseconds ttl = t.answer_ttl;
    if (answer) {
        list = parse_pac_result(*answer);
    } else {
        common::log::get("pac").warn("PAC evaluation for {} failed ({}); going DIRECT", url,
                                     answer.error().text);
        list = direct;
        // Being stuck in the queue says nothing about this address, so the direct answer is not
        // remembered and the next lookup asks the script again.
        if (answer.error().kind == detail::Failure::Kind::Queued) return list;
        // A time-out has a lifetime of its own in the cache; other failures that get this far are
        // kept as long as a normal answer.
        if (answer.error().kind == detail::Failure::Kind::TimedOut) ttl = t.timeout_ttl;
    }

    std::lock_guard lock(inner.cache_mutex);
    auto now = Clock::now();
    // Expired entries go first, and only if that frees nothing is the whole cache dropped. The
    // size is therefore below the limit before the insert and at most 2048 after it.
    if (inner.cache.size() >= cache_limit) {
        std::erase_if(inner.cache, [&](const auto& e) { return e.second.expires <= now; });
        if (inner.cache.size() >= cache_limit) inner.cache.clear();
    }
    // Overwrites, because an expired entry for this address may still be there, or another caller
    // may have stored one while this call waited.
    inner.cache.insert_or_assign(url, detail::CacheEntry{now + ttl, list});
    return list;
}

// Uses only the script's first choice and leaves the fallbacks behind it aside. front() is valid
// because find_proxy never returns an empty list, and nothing is returned when that first choice
// is a direct connection.
std::optional<common::url::Url> Pac::first_proxy_url(const common::url::Url& address) const {
    auto text = find_proxy(address).front().to_proxy_url();
    if (!text) return std::nullopt;
    auto parsed = common::url::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace jorv::core::pac
