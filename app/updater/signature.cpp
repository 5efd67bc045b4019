/*
 * Checks a downloaded file against a minisign signature and a public key, and returns the trusted
 * comment once both signatures hold. parse_public_key and parse_signature share file_text,
 * lines_of and from_base64 to get from the outer Base64 to the raw bytes. verify_file then
 * compares the key ids, verifies the file's content and last the trusted comment. signed_version
 * reads a version out of that comment, so its result means something only for a comment that
 * verify_file returned.
 */
#include "app/updater/signature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/fs.hpp"

namespace jorv::app::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::optional<std::string> from_base64(std::string_view text) {
    // Decoded bytes are fewer than the Base64 characters, so the text's size is room enough. With
    // no end pointer passed, libsodium reports an error if characters are left over instead of
    // stopping quietly before them.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines are views into `text`, so callers keep the string in a local variable while they use
// them. A final line break adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this break a last line with no line break would repeat forever, since npos + 1
        // wraps to 0 and nothing would be removed.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The file's text when `text` is its Base64, else `text` itself.
std::string file_text(std::string_view text) {
    if (text.starts_with("untrusted comment:")) return std::string(text);
    auto decoded = from_base64(text);
    // Text that cannot be decoded becomes an empty string; the callers then find no usable lines
    // and report it in their own words.
    return decoded ? *decoded : std::string();
}

// `sig` covers the file's bytes, or their hash when `prehashed` is set. `global_sig` covers the
// bytes of `sig` followed by the trusted comment, which ties the comment to this one signature.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

std::optional<Signature> parse_signature(std::string_view base64) {
    auto text = file_text(base64);
    auto lines = lines_of(text);
    // The lines are the untrusted comment, the signature body, the trusted comment and the global
    // signature. The first is not looked at, and lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
    auto body = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // The body is 2 + 8 + 64 = 74 bytes: the algorithm mark, the key id and the signature. The
    // exact size keeps the fixed-length copies below within bounds.
    if (!body || body->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    Signature s;
    // The two marks differ only in the case of the second letter, "ED" for prehashed and "Ed" for
    // plain.
    if (body->starts_with("ED"))
        s.prehashed = true;
    else if (!body->starts_with("Ed"))
        return std::nullopt;
    std::copy_n(body->begin() + 2, 8, s.key_id.begin());
    std::copy_n(body->begin() + 10, crypto_sign_BYTES, s.sig.begin());
    std::copy_n(global->begin(), crypto_sign_BYTES, s.global_sig.begin());
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    return s;
}

// Owns one descriptor and closes it on every way out of read_all. Copies are forbidden because two
// owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Feeds the file to `take` in pieces.
template <typename Take>
std::expected<void, std::string> read_all(const std::filesystem::path& file, Take take) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(common::fs::error_text(errno));
    // The buffer is reused for each read, so `take` must use or copy the bytes before it returns.
    std::vector<unsigned char> buf(1 << 16);
    while (true) {
        auto n = ::read(fd.get(), buf.data(), buf.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(common::fs::error_text(errno));
        if (n == 0) return {};
        take(buf.data(), static_cast<size_t>(n));
    }
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto file = file_text(text);
    auto lines = lines_of(file);
    // The file is a comment and the key; a bare key line is taken too.
    auto line = lines.size() >= 2 ? lines[1] : (lines.size() == 1 ? lines[0] : std::string_view());
    auto body = from_base64(line);
    // A key is 2 + 8 + 32 = 42 bytes and carries the mark "Ed" for both signature forms.
    if (!body || body->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !body->starts_with("Ed"))
        return std::unexpected(std::string("the update key of this build cannot be read"));
    PublicKey key;
    std::copy_n(body->begin() + 2, 8, key.key_id.begin());
    std::copy_n(body->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

std::expected<std::string, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                                    std::string_view signature) {
    // A positive result means the library was already started, so only a negative one is an error.
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
    auto mismatch = [] { return std::unexpected(std::string(kSignatureMismatch)); };
    auto sig = parse_signature(signature);
    if (!sig || sig->key_id != key.key_id) return mismatch();
    std::vector<unsigned char> message;
    if (sig->prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        auto read = read_all(
            file, [&](const unsigned char* p, size_t n) { crypto_generichash_update(&state, p, n); });
        if (!read) return std::unexpected(read.error());
        message.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash_final(&state, message.data(), message.size());
    } else {
        // The plain form signs the content itself, so the whole file is held in memory, unlike the
        // hashed form, which keeps just the 64-byte digest.
        auto read = read_all(
            file, [&](const unsigned char* p, size_t n) { message.insert(message.end(), p, p + n); });
        if (!read) return std::unexpected(read.error());
    }
    if (crypto_sign_verify_detached(sig->sig.data(), message.data(), message.size(), key.key.data()) != 0)
        return mismatch();
    // The order, signature first and comment second, must be the one that was signed, or the check
    // fails.
    std::vector<unsigned char> global(sig->sig.begin(), sig->sig.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_sig.data(), global.data(), global.size(), key.key.data()) !=
        0)
        return mismatch();
    return sig->trusted_comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kPrefix = "jorv ";
    if (!trusted_comment.starts_with(kPrefix)) return std::nullopt;
    auto version = trusted_comment.substr(kPrefix.size());
    // "jorv 2.1.0" gives "2.1.0", while "jorv 2.1.0 beta" gives none because of the blank.
    if (version.empty() || version.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    return std::string(version);
}

}  // namespace jorv::app::updater
