#pragma once
// The codec's writer: compact or indented JSON text, keys where the caller puts them, strings escaped
// exactly as records are stored.
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jorv::common::json {

// How text that is not UTF-8 is carried. Strict, for what pages and people read: written as it is and
// refused by the reader. Escaped, for what the program stores for itself: each byte of a malformed
// sequence is written as the escape of U+DC00 + byte (never valid JSON text before, so rows written
// earlier read the same) and read back as that byte, as is such a byte written raw by older versions.
enum class Bytes { Strict, Escaped };

class Writer {
  public:
    explicit Writer(bool pretty, std::size_t size_hint = 1024, Bytes bytes = Bytes::Strict)
        : pretty_(pretty), escaped_(bytes == Bytes::Escaped) {
        out_.reserve(size_hint);
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);

    void null() {
        value_prefix();
        out_ += "null";
    }
    void boolean(bool b) {
        value_prefix();
        out_ += b ? "true" : "false";
    }
    void number(double v);  // shortest form that reads back the same; not finite: null
    template <class I>
    void integer(I v) {
        value_prefix();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void string(std::string_view s) {
        value_prefix();
        escape(s);
    }
    void free_value(const nlohmann::json& v);

    std::string take() { return std::move(out_); }

  private:
    void open(char c);
    void close(char c);
    void value_prefix();
    void newline();
    void escape(std::string_view s);

    std::string out_;
    bool pretty_;
    bool escaped_;
    bool after_key_ = false;
    // One entry per open container: whether it holds an element yet.
    std::vector<bool> has_items_;
};

// A number as the codec writes it: the shortest decimal that reads back the same, always with a fraction
// or an exponent ("8.0", "1.5", "1e20"); not finite: "null".
std::string format_double(double v);

}  // namespace jorv::common::json
