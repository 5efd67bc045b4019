/*
 * Turns a WeTransfer page address into the address of the file itself, in two stages. link_of
 * works offline: it reads the ids, and whatever tokens the address carries, into a Link, or
 * returns nothing if the shape is not known. direct_link then asks the service for a "waybill"
 * and, when that does not hold exactly one segment with an address, for a "download". Both go
 * through request, which puts one time limit on the exchange and turns failures into text for the
 * user. A process-wide override, guarded by a mutex, can replace the service's base address.
 */
#include "core/adds/wetransfer.hpp"

#include <mutex>

#include "common/text.hpp"
#include "common/url.hpp"

namespace jorv::core::wetransfer {
namespace {

using common::text::trim_white_space;

std::mutex override_mutex;
std::optional<std::string> api_override;

// The transfer id becomes a piece of the request's path, so characters such as '/', '?' and '%'
// must not occur in it. Empty text fails, and so does anything above 128 characters.
bool id_ok(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// A subdomain needs at least one character before its dot, so the bare domain with a leading dot
// does not pass.
bool on_domain(std::string_view host) {
    return host == kDomain || (host.size() > kDomain.size() + 1 && host.ends_with(kDomain) &&
                               host[host.size() - kDomain.size() - 1] == '.');
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c, bool url_safe) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == (url_safe ? '-' : '+')) return 62;
        if (c == (url_safe ? '_' : '/')) return 63;
        return -1;
    };
    // The standard alphabet is tried first, then the URL one. Each pass covers the whole text, so
    // text that mixes '+' with '_' fails both and gives nothing.
    for (bool url_safe : {false, true}) {
        std::string_view t = text;
        while (!t.empty() && t.back() == '=') t.remove_suffix(1);
        // A single character left over carries 6 bits, too few for a byte, so no encoding has this
        // length.
        if (t.size() % 4 == 1) continue;
        std::string out;
        std::uint32_t acc = 0;
        int bits = 0;
        bool bad = false;
        for (char c : t) {
            int v = value(c, url_safe);
            if (v < 0) {
                bad = true;
                break;
            }
            // At most 12 bits are ever pending, so old bits shifted out at the top are no loss.
            // For "TQ" the values 19 and 16 make 1232 in 12 bits; shifting by 4 gives 77, the
            // letter M, and the last 4 bits are dropped.
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xff));
            }
        }
        if (!bad) return out;
    }
    return std::nullopt;
}

// A missing key, a value that is not a string and a blank string all read as absent, so callers
// need just one test. The text comes back trimmed.
std::optional<std::string> text_of(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    std::string v(trim_white_space(it->get<std::string>()));
    if (v.empty()) return std::nullopt;
    return v;
}

std::string reason_of(std::uint16_t status) {
    auto text = http::status_text(status);  // "HTTP 404 Not Found"
    // A status without a known phrase gives just the number, and then the note is added.
    if (text == "HTTP " + std::to_string(status)) text += " <unknown status code>";
    return text;
}

}  // namespace

std::string Endpoint::api_base(const Link& link) {
    std::lock_guard lock(override_mutex);
    // The override replaces the base of every link, whatever its host. It is copied under the
    // lock, so a later change does not affect the caller's string.
    return api_override ? *api_override : link.api_base;
}

// Passing no value puts each link's own base back in force.
void Endpoint::set_override(std::optional<std::string> base) {
    std::lock_guard lock(override_mutex);
    api_override = std::move(base);
}

// Knows three path shapes: /downloads/id/hash, /downloads/id/recipient/hash and
// /download/local-bartender with its data in the query. Anything else, and any scheme but https,
// gives nothing.
std::optional<Link> link_of(std::string_view text) {
    auto url = common::url::parse(trim_white_space(text));
    if (!url || url->scheme() != "https") return std::nullopt;
    std::string host = common::text::ascii_lower(url->hostname());
    if (!on_domain(host)) return std::nullopt;
    std::string site_host = host.starts_with("www.") ? host.substr(4) : host;
    std::string site = "https://" + site_host;

    std::vector<std::string> segs;
    std::string_view path = url->pathname();
    std::size_t at = 0;
    // A path that ends in a slash adds no empty segment, so "/downloads/a/b/" still counts as
    // three.
    while (at <= path.size()) {
        auto next = path.find('/', at);
        if (next == std::string_view::npos) next = path.size();
        if (next > at) segs.emplace_back(path.substr(at, next - at));
        at = next + 1;
    }

    Link link;
    if (segs.size() == 3 && segs[0] == "downloads") {
        link.api_base = site + "/api/v4";
        link.transfer_id = segs[1];
        link.security_hash = segs[2];
    } else if (segs.size() == 4 && segs[0] == "downloads") {
        // With four segments the recipient stands between the transfer id and the hash, so the
        // hash moves from the third place to the fourth.
        link.api_base = site + "/api/v4";
        link.transfer_id = segs[1];
        link.recipient_id = segs[2];
        link.security_hash = segs[3];
    } else if (segs.size() == 2 && segs[0] == "download" && segs[1] == "local-bartender") {
        auto pairs = common::url::form_parse(url->query().value_or(""));
        nlohmann::json obj = nlohmann::json::object();
        bool has_id = false;
        for (const auto& [k, v] : pairs) {
            if (k != "id") continue;
            has_id = true;
            std::string raw(trim_white_space(v));
            for (char& c : raw) {
                // Form decoding has turned each '+' into a space, but '+' is a base64 digit, so it
                // is put back before decoding.
                if (c == ' ') c = '+';
            }
            auto bytes = base64_decode(raw);
            if (!bytes) return std::nullopt;
            // With exceptions off, bad JSON comes back as a discarded value, which the object test
            // below also turns away.
            obj = nlohmann::json::parse(*bytes, nullptr, false);
            if (!obj.is_object()) return std::nullopt;
            // Only the first "id" counts; a later one is ignored.
            break;
        }
        if (!has_id) {
            // Without "id" the query's own parameters serve as the fields. A repeated name keeps
            // its last value.
            for (const auto& [k, v] : pairs) obj[k] = v;
        }
        auto base = text_of(obj, "apiBase");
        if (!base) {
            link.api_base = site + "/api/v4";
        } else if (base->starts_with('/') && !base->starts_with("//")) {
            // A base with one leading slash is a path on this site. Two slashes would name another
            // host, so that form goes to the full check below.
            link.api_base = site + *base;
        } else {
            auto b = common::url::parse(*base);
            // The tokens and the password are sent to this base, so a full address must use https
            // and lie on the service's domain.
            if (!b || b->scheme() != "https" || !on_domain(common::text::ascii_lower(b->hostname())))
                return std::nullopt;
            // request() appends "/transfers/", so a trailing slash here would double it.
            std::string s = *base;
            while (s.ends_with('/')) s.pop_back();
            link.api_base = s;
        }
        // The ids come either as one comma-separated string, where "a, b,,c" gives a, b and c, or
        // as an array, whose strings are taken unchanged and whose other elements are skipped. Any
        // other type leaves the list empty.
        if (auto it = obj.find("fileIds"); it != obj.end()) {
            if (it->is_string()) {
                std::string_view all = it->get_ref<const std::string&>();
                std::size_t p = 0;
                while (p <= all.size()) {
                    auto comma = all.find(',', p);
                    if (comma == std::string_view::npos) comma = all.size();
                    auto piece = trim_white_space(all.substr(p, comma - p));
                    if (!piece.empty()) link.file_ids.emplace_back(piece);
                    p = comma + 1;
                }
            } else if (it->is_array()) {
                for (const auto& e : *it) {
                    if (e.is_string()) link.file_ids.push_back(e.get<std::string>());
                }
            }
        }
        auto transfer = text_of(obj, "transferId");
        auto secret = text_of(obj, "secret");
        // These two are the only fields this form cannot do without; the rest stay at Link's
        // defaults when absent.
        if (!transfer || !secret) return std::nullopt;
        link.transfer_id = *transfer;
        link.security_hash = *secret;
        if (auto intent = text_of(obj, "intent")) link.intent = *intent;
        link.recipient_id = text_of(obj, "recipientId");
        link.password = text_of(obj, "password");
        link.domain_user_id = text_of(obj, "domainUserId");
        link.access_token = text_of(obj, "accessToken");
        link.order_access_token = text_of(obj, "orderAccessToken");
        link.local_storage_id = text_of(obj, "localStorageId");
        link.current_team_id = text_of(obj, "currentTeamId");
        // Only the presence of the key is kept, which is enough for direct_link to refuse the
        // transfer.
        link.encrypted = text_of(obj, "e2eeKey").has_value();
    } else {
        return std::nullopt;
    }
    // This check comes after all three shapes, because ids decoded from JSON can hold any
    // characters, unlike path segments.
    if (!id_ok(link.transfer_id) || !id_ok(link.security_hash)) return std::nullopt;
    if (link.recipient_id && !id_ok(*link.recipient_id)) return std::nullopt;
    return link;
}

// Optional fields are left out when absent, not sent as null. The access tokens are not part of
// the body; request() sends them as headers.
std::string request_body(const Link& link) {
    // nlohmann's objects keep their keys sorted, which is the order the service is sent.
    nlohmann::json body = nlohmann::json::object();
    body["security_hash"] = link.security_hash;
    body["intent"] = link.intent;
    if (!link.file_ids.empty()) body["file_ids"] = link.file_ids;
    if (link.recipient_id) body["recipient_id"] = *link.recipient_id;
    if (link.password) body["password"] = *link.password;
    if (link.domain_user_id) body["domain_user_id"] = *link.domain_user_id;
    return body.dump();
}

// client and link are taken by value because the coroutine suspends: a reference could outlive the
// caller's object.
common::Task<std::expected<nlohmann::json, std::string>> request(http::Client client, Link link,
                                                                 std::string action) {
    http::Request req;
    req.method = "POST";
    req.url = Endpoint::api_base(link) + "/transfers/" + link.transfer_id + "/" + action;
    req.body = request_body(link);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("User-Agent", "Mozilla/5.0 (compatible; Jorv)");
    if (link.access_token) req.headers.set("Authorization", "Bearer " + *link.access_token);
    if (link.order_access_token) req.headers.set("x-order-auth", *link.order_access_token);
    if (link.local_storage_id) req.headers.set("x-local-storage-id", *link.local_storage_id);
    if (link.current_team_id) req.headers.set("x-current-team", *link.current_team_id);

    // The whole exchange, head and body, within one limit.
    auto exchange = [](http::Client c, http::Request r)
        -> common::Task<std::expected<std::pair<std::uint16_t, std::string>, std::string>> {
        auto resp = co_await c.execute(std::move(r));
        if (!resp) co_return std::unexpected(resp.error().message);
        std::string body;
        for (;;) {
            auto chunk = co_await resp->next();
            if (!chunk) co_return std::unexpected(chunk.error().message);
            // A chunk without a value marks the end of the body, while an error on the way
            // discards what was read so far.
            if (!*chunk) break;
            body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
            // The limit is 8 shifted by 20, or 8388608 bytes. It is tested after each append, so
            // the text exceeds it by no more than one chunk before the read stops.
            if (body.size() > (8u << 20)) co_return std::unexpected(std::string("the answer is too large"));
        }
        co_return std::pair{resp->status(), std::move(body)};
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(20));
    // The lambda captures nothing and gets both objects as parameters, so its coroutine owns all
    // it uses while it is suspended.
    auto work = exchange(std::move(client), std::move(req));
    auto expiry = timer.async_wait(common::use_tuple);
    auto outcome = co_await common::race(std::move(work), std::move(expiry));
    // Index 1 is the timer, the second argument of the race; index 0 holds the exchange's own
    // result, which may still be an error.
    if (outcome.index() == 1) co_return std::unexpected(std::string("WeTransfer did not answer: timed out"));
    auto got = std::move(std::get<0>(outcome));
    if (!got) co_return std::unexpected("WeTransfer did not answer: " + got.error());
    auto [status, text] = std::move(*got);
    auto value = nlohmann::json::parse(text, nullptr, false);
    // A body that is not JSON becomes null. A refusal then falls back to the status text, and a
    // success hands null to the caller, which is why direct_link tests for an object first.
    if (value.is_discarded()) value = nullptr;
    if (status >= 200 && status <= 299) co_return value;
    if (status == 404)
        co_return std::unexpected(
            std::string("This transfer is no longer on WeTransfer (it expired or was deleted)"));
    // A string in "message" comes before one in "error", and with neither the status text is used:
    // a null message beside the error "denied" gives "denied".
    std::optional<std::string> why;
    if (value.is_object()) {
        if (auto m = value.find("message"); m != value.end() && m->is_string())
            why = m->get<std::string>();
        else if (auto e = value.find("error"); e != value.end() && e->is_string())
            why = e->get<std::string>();
    }
    co_return std::unexpected("WeTransfer refused the download: " + why.value_or(reason_of(status)));
}

common::Task<std::expected<DirectLink, std::string>> direct_link(http::Client client, Link link) {
    // Checked before any request, so an encrypted transfer costs no network traffic.
    if (link.encrypted) {
        co_return std::unexpected(std::string(
            "This transfer is end-to-end encrypted, so only the browser can save it. Hold Alt (Option on a "
            "Mac) while you click Download to let the browser save it."));
    }
    // client and link are copied, not moved, because the second request below needs them again.
    auto waybill = co_await request(client, link, "waybill");
    if (!waybill) co_return std::unexpected(waybill.error());
    DirectLink out;
    out.name = "WeTransfer";
    if (waybill->is_object()) {
        // This name is kept even when the address comes from the "download" answer later.
        if (auto n = text_of(*waybill, "filename")) out.name = *n;
        auto segs = waybill->find("segments");
        // Several segments cannot be given as one address, so that case goes on to the "download"
        // request, as does a segment without a usable one.
        if (segs != waybill->end() && segs->is_array() && segs->size() == 1 && (*segs)[0].is_object()) {
            const auto& seg = (*segs)[0];
            if (auto u = seg.find("url"); u != seg.end() && u->is_string()) {
                out.url = u->get<std::string>();
                // A negative, fractional or missing size leaves out.size at its default; the
                // address is still used.
                if (auto sz = seg.find("size"); sz != seg.end() && sz->is_number_unsigned())
                    out.size = sz->get<std::uint64_t>();
                co_return out;
            }
        }
    }
    // Reached only when the waybill request succeeded but gave no single address; a failed waybill
    // has already ended the call with its own message.
    auto download = co_await request(client, link, "download");
    if (!download) co_return std::unexpected(download.error());
    if (download->is_object()) {
        if (auto d = download->find("direct_link"); d != download->end() && d->is_string()) {
            out.url = d->get<std::string>();
            co_return out;
        }
    }
    co_return std::unexpected(std::string("WeTransfer did not give a download link"));
}

}  // namespace jorv::core::wetransfer
