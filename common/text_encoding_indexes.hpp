#pragma once
// The Encoding Standard's index tables, generated into the build from third_party/whatwg-encoding.
// A table maps a pointer to a code point; 0 means the pointer has none.
#include <cstdint>
#include <span>
#include <string_view>

namespace jorv::common::encoding::index {

struct Range {
    std::uint32_t pointer;
    std::uint32_t code_point;
};

struct Named {
    std::string_view name;
    std::span<const std::uint32_t> table;
};

extern const std::span<const std::uint32_t> big5, euc_kr, gb18030, jis0208, jis0212;
extern const std::span<const Range> gb18030_ranges;
// The single-byte encodings' tables for bytes 0x80..0xFF, by lower-case encoding name, sorted.
extern const std::span<const Named> single_byte;

}  // namespace jorv::common::encoding::index
