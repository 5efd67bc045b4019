#pragma once
// <fmt/format.h>, include this in its place. fmt 9 compiles its formatting loop into the shared library
// but declares it nowhere as such, so every unit that formats or logs built its own copy (float and integer
// writers included), several seconds of each unit's build; this takes the library's copy.
#include <fmt/format.h>

// clang names the loop's signature differently from the g++ that built the library (std:: in its
// is_same), so a clang build finds no such copy there and keeps its own.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
