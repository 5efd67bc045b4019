#pragma once
// minisign signatures (Ed25519) of the update archives, checked with libsodium against the build's key:
// the key id must match, the plain and the BLAKE2b-512 prehashed forms are both read, and the trusted
// comment's own signature is checked as well.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jorv::app::updater {

inline constexpr std::string_view kSignatureMismatch =
    "the update's signature does not match this build's key";

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// `text` is the Base64 of a minisign public key file (or the file's own text).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks `file` against `signature`, the Base64 of a .minisig file, and gives the signature's trusted
// comment. Any mismatch, a foreign key id or an unreadable signature fails with kSignatureMismatch.
std::expected<std::string, std::string> verify_file(const PublicKey& key, const std::filesystem::path& file,
                                                    std::string_view signature);

// The version a trusted comment "jorv {version}" vouches for; none for any other comment. Release
// archives are signed with `minisign -t "jorv {version}"`.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace jorv::app::updater
