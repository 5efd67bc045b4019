// The login exchange: the server's challenge, and the Authorization value of each request (Basic, or
// Digest with MD5 or SHA-256 and qop auth or auth-int).
#include "core/net/http_auth.hpp"

#include <cstdio>
#include <map>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "common/text.hpp"
#include "core/util.hpp"

namespace jorv::core::http {

// Answers a server's login challenge with the credentials of one download. on_challenge picks a
// challenge from a refused answer's headers and stores it; header then draws a client nonce and
// has header_with_cnonce compute the value for each request. Before a challenge is stored there is
// no value to send. Connections share the object, so the mutex guards the challenge, while the
// request count is atomic and is raised outside the lock.
Auth::Auth(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

namespace {
// Reads name=value pairs, quoted or bare, under lower-case names: realm="a b", qop=auth gives
// realm as a b and qop as auth. A repeated name keeps its last value.
std::map<std::string, std::string> challenge_params(std::string_view text) {
    static const re2::RE2 re(R"re(([a-zA-Z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^,\s]+)))re");
    std::map<std::string, std::string> out;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[4];
    std::size_t pos = 0;
    while (pos <= input.size() && re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 4)) {
        std::string name = ascii_lower(std::string_view(groups[1].data(), groups[1].size()));
        std::string value;
        // A group that took no part in the match has a null pointer, while an empty quoted value
        // has a pointer and no length. Testing the pointer keeps the two apart.
        if (groups[2].data() != nullptr)
            value.assign(groups[2].data(), groups[2].size());
        else if (groups[3].data() != nullptr)
            value.assign(groups[3].data(), groups[3].size());
        out[name] = std::move(value);
        std::size_t end = static_cast<std::size_t>(groups[0].data() - input.data()) + groups[0].size();
        pos = end > pos ? end : pos + 1;
    }
    return out;
}

// The length comes from the digest itself: 16 bytes for MD5, 32 for SHA-256.
std::string hex_digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return common::text::to_hex(std::span<const unsigned char>(out, len));
}

}  // namespace

// Digest wins over Basic in whatever order they come, and of several usable Digest challenges the
// last one counts. If none is usable, the stored challenge stays and the result is false. A
// repeated Basic challenge also gives false: the same credentials would be sent again.
bool Auth::on_challenge(const std::vector<std::pair<std::string, std::string>>& headers) {
    Challenge found;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "WWW-Authenticate")) continue;
        if (!visible_ascii(value)) continue;
        std::string lower = ascii_lower(value);
        if (lower.size() > 5 && lower.starts_with("digest")) {
            // The lower-case copy only serves to recognise the scheme. Parameters come from the
            // original, since the case of a nonce or realm matters to the hash.
            auto params = challenge_params(std::string_view(value).substr(6));
            auto nonce = params.find("nonce");
            if (nonce == params.end()) continue;
            Digest d;
            d.nonce = nonce->second;
            if (auto it = params.find("realm"); it != params.end()) d.realm = it->second;
            if (auto it = params.find("opaque"); it != params.end()) d.opaque = it->second;
            auto alg = params.find("algorithm");
            // The default is stored as if the server had sent it, so it is also named in the
            // Authorization value.
            d.algorithm = alg != params.end() ? alg->second : "MD5";
            if (auto it = params.find("qop"); it != params.end()) {
                std::string_view offers = it->second;
                bool has_auth = false;
                std::size_t i = 0;
                while (true) {
                    auto comma = offers.find(',', i);
                    // Whole list items are compared, so auth-int does not pass for auth. From
                    // "auth-int, auth" the choice is auth; with auth-int alone, the first item is
                    // taken.
                    if (trim(offers.substr(i, comma == std::string_view::npos ? std::string_view::npos
                                                                              : comma - i)) == "auth")
                        has_auth = true;
                    if (comma == std::string_view::npos) break;
                    i = comma + 1;
                }
                d.qop =
                    has_auth ? std::string("auth") : std::string(trim(offers.substr(0, offers.find(','))));
            }
            found = std::move(d);
        } else if (lower.starts_with("basic")) {
            if (std::holds_alternative<std::monostate>(found)) found = Basic{};
        }
    }

    std::lock_guard lock(mutex_);
    if (std::holds_alternative<std::monostate>(found)) return false;
    if (std::holds_alternative<Basic>(found)) {
        bool changed = !std::holds_alternative<Basic>(challenge_);
        challenge_ = Basic{};
        return changed;
    }
    auto& digest = std::get<Digest>(found);
    bool same_nonce = false;
    // The nonces are compared before the move below, which takes the new one out of `digest`.
    if (auto* old = std::get_if<Digest>(&challenge_)) same_nonce = old->nonce == digest.nonce;
    challenge_ = std::move(digest);
    nonce_count_.store(0);
    return !same_nonce;
}

Auth::Scheme Auth::scheme() const {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<Basic>(challenge_)) return Scheme::Basic;
    if (std::holds_alternative<Digest>(challenge_)) return Scheme::Digest;
    return Scheme::None;
}

std::optional<std::string> Auth::header(std::string_view method, const Address& address,
                                        std::string_view body, bool allow_basic) const {
    // A client nonce must not be guessable: without the kernel's randomness there is no login at all.
    auto cnonce = util::random_token(8);
    if (!cnonce) return std::nullopt;
    return header_with_cnonce(method, address, body, *cnonce, allow_basic);
}

// Builds the Digest value from a copy of the challenge, so hashing holds no lock and a challenge
// arriving meanwhile cannot mix into it. Each Digest call uses up one request count.
std::optional<std::string> Auth::header_with_cnonce(std::string_view method, const Address& address,
                                                    std::string_view body, std::string_view cnonce,
                                                    bool allow_basic) const {
    Challenge challenge;
    {
        std::lock_guard lock(mutex_);
        challenge = challenge_;
    }
    if (std::holds_alternative<std::monostate>(challenge)) return std::nullopt;
    if (std::holds_alternative<Basic>(challenge)) {
        if (!allow_basic) return std::nullopt;
        return "Basic " + common::text::to_base64(user_ + ":" + password_);
    }

    const auto& d = std::get<Digest>(challenge);
    // The same string is hashed and sent as uri, and must match the request's target: path /a with
    // query x=1 gives /a?x=1.
    std::string uri = address.path;
    if (address.query) uri += "?" + *address.query;
    char nc[9];
    // Eight hex digits and the closing NUL fill the array. fetch_add returns the old count, so the
    // first request has 00000001 and the eleventh 0000000b; requests at the same time get
    // different numbers.
    std::snprintf(nc, sizeof nc, "%08x", nonce_count_.fetch_add(1) + 1);

    // The prefix also covers SHA-256-sess; MD5 and MD5-sess take the other branch.
    const EVP_MD* md =
        common::text::ascii_upper(d.algorithm).starts_with("SHA-256") ? EVP_sha256() : EVP_md5();
    auto h = [md](std::string_view s) { return hex_digest(md, s); };
    std::string ha1 = h(user_ + ":" + d.realm + ":" + password_);
    // The session variants bind the password hash to both nonces by hashing it once more.
    if (ascii_lower(d.algorithm).ends_with("-sess")) ha1 = h(ha1 + ":" + d.nonce + ":" + std::string(cnonce));
    std::string ha2 = std::string(method) + ":" + uri;
    // RFC 7616: with integrity protection the entity body is part of HA2.
    if (d.qop == "auth-int") ha2 += ":" + h(body);
    ha2 = h(ha2);
    // Without a qop the older, shorter form applies, with neither count nor client nonce, and line
    // by line the value below leaves them out too.
    std::string response =
        d.qop ? h(ha1 + ":" + d.nonce + ":" + nc + ":" + std::string(cnonce) + ":" + *d.qop + ":" + ha2)
              : h(ha1 + ":" + d.nonce + ":" + ha2);

    std::string value = "Digest username=\"" + user_ + "\", realm=\"" + d.realm + "\", nonce=\"" + d.nonce +
                        "\", uri=\"" + uri + "\", algorithm=" + d.algorithm + ", response=\"" + response +
                        "\"";
    if (d.qop) value += ", qop=" + *d.qop + ", nc=" + nc + ", cnonce=\"" + std::string(cnonce) + "\"";
    if (d.opaque) value += ", opaque=\"" + *d.opaque + "\"";
    // The user name, realm and path go in as they are, so the finished value is checked as a
    // whole.
    if (!valid_header_value(value)) return std::nullopt;
    return value;
}

}  // namespace jorv::core::http
