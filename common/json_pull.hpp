#pragma once
// What the two readers share: the small pull interface the per-type templates drive (the kind of the
// next value, the steps through a container), the error state, and the pieces of the error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace jorv::common::json {

enum class Kind { Null, Bool, Number, String, Array, Object };
enum class Step { Item, End, Error };

struct ErrorState {
    std::string problem;  // what went wrong, without the value
    std::string detail;   // the bridge text: what went wrong, with the value, without place
    std::string path;     // keys and indexes from the top, built while unwinding
    int line = 0, column = 0;
    bool failed = false;

    std::string message() const;
    void prefix_key(std::string_view key);
    void prefix_index(std::size_t i);
};

namespace detail {

// The kind as the error texts name it ("map", "sequence" ...).
std::string_view kind_name(Kind k);
// A text as the bridge texts quote it.
std::string quote_text(std::string_view text);
// "floating point `1.5`"
std::string found_float(double v);
// "invalid value: integer `-1`, expected u32"
std::string invalid_value(std::string_view integer_text, std::string_view expected);

}  // namespace detail

}  // namespace jorv::common::json
