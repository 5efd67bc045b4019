#pragma once
// The updater's requests, through the maker's service client: the settings' proxy (with its stored
// login), HTTPS only, certificates checked (against the test services' CA in a test build), at most 5
// redirects and each to HTTPS. Blocking; run on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/secrets.hpp"
#include "core/settings.hpp"

namespace jorv::app::updater {

// The way out: the settings' proxy and where its passwords are looked up.
struct Network {
    core::ProxySettings proxy;
    std::shared_ptr<const core::SecretLookup> secrets;  // none: no stored passwords
};

struct FetchLimits {
    std::chrono::milliseconds timeout{30000};  // the whole request; zero: none
    std::uint64_t max_bytes = 64ull << 20;
};

// The body of a 2xx answer.
std::expected<std::string, std::string> fetch_text(const Network& network, const std::string& url,
                                                   const FetchLimits& limits);

// Streams a 2xx answer into `fd`. `on_chunk` gets the bytes so far and the announced size after each piece
// and answers false to stop; `go_on` is asked about once a second, also while nothing arrives. A stop
// fails with "stopped".
using ChunkSink = std::function<bool(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
std::expected<std::uint64_t, std::string> fetch_to_fd(const Network& network, const std::string& url, int fd,
                                                      const FetchLimits& limits, ChunkSink on_chunk,
                                                      std::function<bool()> go_on);

}  // namespace jorv::app::updater
