#pragma once
// Batch patterns: one "*" in an address stands for a run of numbers or letters.
#include <expected>
#include <string>
#include <vector>

#include "core/requests.hpp"

namespace jorv::core::batch {

inline constexpr std::size_t kMaxAddresses = 1000;

// The addresses of the pattern, in ascending order of the range, or the text shown to the user.
std::expected<std::vector<std::string>, std::string> expand(const BatchRequest& request);

}  // namespace jorv::core::batch
