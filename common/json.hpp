#pragma once
// The strict record codec. Every record declares its fields once (common/json_record.hpp) and gets:
//   write(r)          compact text, every key in declaration order
//   write_pretty(r)   the same, indented by two spaces
//   read<T>(text)     strict reader of JSON text (own tokenizer: line/column, UTF-8 check, depth limit)
//   read_value<T>(v)  the same rules over an already parsed nlohmann::json
//   to_value(r)       the record as a nlohmann::json value
//   read_bridge<T>(v) the reader of command arguments: the same rules, and the error texts that pages get
// Error texts name the place (key path) and what was expected, never the value: values can be cookies.
// The bridge texts ("invalid type: string \"8\", expected u32") do name the value: they go back only to
// the caller that sent it, and are never logged by the codec.
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"

namespace jorv::common::json {

// How text that is not UTF-8 is carried. Strict, for what pages and people read: written as it is and
// refused by the reader. Escaped, for what the program stores for itself: each byte of a malformed
// sequence is written as the escape of U+DC00 + byte (never valid JSON text before, so rows written
// earlier read the same) and read back as that byte, as is such a byte written raw by older versions.
enum class Bytes { Strict, Escaped };

// ---------------------------------------------------------------------------------------------
// Writer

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

// ---------------------------------------------------------------------------------------------
// Readers. Both offer the same small pull interface, so one template per type serves both.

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

// Strict pull tokenizer over JSON text.
class TextReader {
  public:
    explicit TextReader(std::string_view text, Bytes bytes = Bytes::Strict)
        : p_(text.data()),
          begin_(text.data()),
          end_(text.data() + text.size()),
          escaped_(bytes == Bytes::Escaped) {}

    bool peek(Kind& kind);  // kind of the next value
    bool null();
    bool boolean(bool& out);
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool number(double& out);
    bool string(std::string& out);
    bool begin_object();
    Step next_key(std::string& key);  // Item: key read, positioned at its value
    bool begin_array();
    Step next_element();
    bool skip();
    bool free_value(nlohmann::json& out);
    bool finish();  // only white space may follow the top value

    bool fail(std::string problem, std::string detail = {});
    bool type_error(Kind found, std::string_view expected);
    std::string found();  // the next value as bridge texts describe it; consumes nothing
    ErrorState& error() { return err_; }

  private:
    void ws();
    bool expect_literal(std::string_view lit);
    bool read_number(bool& negative, bool& integral, std::string_view& digits, std::string_view& lexeme);
    bool integer_lexeme(bool& negative, std::uint64_t& magnitude, bool& fits, std::string_view expected);
    bool out_of_range(std::string_view expected);
    bool read_string_raw(std::string* out);
    bool enter();
    void leave() { --depth_; }

    const char* p_;
    const char* begin_;
    const char* end_;
    bool escaped_;
    const char* number_start_ = nullptr;
    std::string_view number_text_;  // the integer last read, as written
    int depth_ = 0;
    // Per open container: whether an element was read (to demand commas).
    std::vector<bool> first_;
    ErrorState err_;
};

// Reader over a parsed nlohmann::json value.
class ValueReader {
  public:
    explicit ValueReader(const nlohmann::json& v) : pending_(&v) {}

    bool peek(Kind& kind);
    bool null();
    bool boolean(bool& out);
    bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
    bool number(double& out);
    bool string(std::string& out);
    bool begin_object();
    Step next_key(std::string& key);
    bool begin_array();
    Step next_element();
    bool skip() {
        pending_ = nullptr;
        return true;
    }
    bool free_value(nlohmann::json& out);
    bool finish() { return true; }

    bool fail(std::string problem, std::string detail = {});
    bool type_error(Kind found, std::string_view expected);
    std::string found();
    ErrorState& error() { return err_; }

  private:
    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator it;
    };
    const nlohmann::json* pending_;  // the value the next read takes
    std::vector<Open> open_;
    ErrorState err_;
};

// ---------------------------------------------------------------------------------------------
// Per-type writing and reading

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool is_pair_of_strings = std::is_same_v<T, std::pair<std::string, std::string>>;
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_clearable : std::false_type {};
template <class T>
struct is_clearable<Clearable<T>> : std::true_type {};

// In a record without a default: may the key be missing (object form), may the array end before it.
template <class M>
constexpr bool may_be_missing = is_optional<M>::value || is_clearable<M>::value;
template <class M>
constexpr bool may_end_before = is_clearable<M>::value;

// "one of `a`, `b`, `c`" as the bridge texts list enum values.
template <class E>
std::string enum_variants() {
    const auto& texts = Enum<E>::texts;
    std::string s;
    if (texts.size() == 1) return "`" + std::string(texts[0]) + "`";
    if (texts.size() == 2) return "`" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
    s = "one of ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) s += ", ";
        s += '`';
        s += texts[i];
        s += '`';
    }
    return s;
}

template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value)
        return !v.has_value();
    else if constexpr (is_vector<M>::value)
        return v.empty();
    else
        return false;
}

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "i64";
    else if constexpr (std::is_unsigned_v<T>)
        return "unsigned integer";
    else
        return "integer";
}

template <class E>
std::string enum_expected() {
    std::string s = "one of";
    bool first = true;
    for (auto t : Enum<E>::texts) {
        s += first ? " \"" : ", \"";
        s += t;
        s += '"';
        first = false;
    }
    return s;
}

template <class T>
void write_value(Writer& w, const T& v);

template <class T>
void write_record(Writer& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
            ((f.omit_empty && is_empty_value(rec.*(f.member))
                  ? void()
                  : (w.key(f.key), write_value(w, rec.*(f.member)))),
             ...);
        },
        Record<T>::fields);
    w.end_object();
}

template <class T>
void write_value(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (is_integer<T>) {
        w.integer(v);
    } else if constexpr (std::is_same_v<T, double>) {
        w.number(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (IsEnum<T>) {
        w.string(Enum<T>::texts[static_cast<std::size_t>(v)]);
    } else if constexpr (is_clearable<T>::value) {
        if (v.value())
            write_value(w, *v.value());
        else
            w.null();
    } else if constexpr (is_optional<T>::value) {
        if (v)
            write_value(w, *v);
        else
            w.null();
    } else if constexpr (is_pair_of_strings<T>) {
        w.begin_array();
        w.string(v.first);
        w.string(v.second);
        w.end_array();
    } else if constexpr (is_pair<T>::value) {
        w.begin_array();
        write_value(w, v.first);
        write_value(w, v.second);
        w.end_array();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write_value(w, e);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write_value(w, e);
        }
        w.end_object();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        w.free_value(v);
    } else if constexpr (IsRecord<T>) {
        write_record(w, v);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <class R, class T>
bool read_value(R& in, T& out);

template <class R, class F, class M>
bool read_field(R& in, const F& f, M& out) {
    if constexpr (std::is_same_v<M, nlohmann::json>) {
        if (f.object_only) {
            Kind kind;
            if (!in.peek(kind)) return false;
            if (kind != Kind::Object) return in.type_error(kind, "a map");
        }
    }
    return read_value(in, out);
}

template <class R, class T>
bool read_record(R& in, T& out) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind == Kind::Object) {
        if (!in.begin_object()) return false;
        bool seen[n + 1] = {};
        std::vector<std::string> unknown_seen;
        std::string key;
        for (;;) {
            Step s = in.next_key(key);
            if (s == Step::Error) return false;
            if (s == Step::End) break;
            std::size_t idx = 0;
            bool matched = false, ok = true;
            std::apply(
                [&](const auto&... f) {
                    (void)((f.key == key ? (matched = true,
                                            ok = !seen[idx] && read_field(in, f, out.*(f.member)), true)
                                         : (++idx, false)) ||
                           ...);
                },
                Record<T>::fields);
            if (matched) {
                if (seen[idx]) {
                    in.fail("duplicate field", "duplicate field `" + key + "`");
                    in.error().prefix_key(key);
                    return false;
                }
                if (!ok) {
                    in.error().prefix_key(key);
                    return false;
                }
                seen[idx] = true;
            } else {
                for (auto& k : unknown_seen) {
                    if (k == key) {
                        in.fail("duplicate field", "duplicate field `" + key + "`");
                        in.error().prefix_key(key);
                        return false;
                    }
                }
                unknown_seen.push_back(key);
                if (!in.skip()) return false;
            }
        }
        if constexpr (!record_has_default<T>()) {
            std::size_t idx = 0;
            bool missing = false;
            std::apply(
                [&](const auto&... f) {
                    (void)((!seen[idx] && !may_be_missing<std::remove_cvref_t<decltype(out.*(f.member))>>
                                ? (missing = true, in.fail("missing field `" + std::string(f.key) + "`"),
                                   true)
                                : (++idx, false)) ||
                           ...);
                },
                Record<T>::fields);
            if (missing) return false;
        }
        return true;
    }
    if (kind == Kind::Array) {
        if (!in.begin_array()) return false;
        std::size_t i = 0;
        for (;;) {
            Step s = in.next_element();
            if (s == Step::Error) return false;
            if (s == Step::End) {
                if constexpr (!record_has_default<T>()) {
                    // The first field from here on that the array may not end before.
                    std::size_t idx = 0;
                    bool missing = false;
                    std::apply(
                        [&](const auto&... f) {
                            (void)((idx >= i &&
                                            !may_end_before<std::remove_cvref_t<decltype(out.*(f.member))>>
                                        ? (missing = true, true)
                                        : (++idx, false)) ||
                                   ...);
                        },
                        Record<T>::fields);
                    if (missing) {
                        std::string text = "invalid length " + std::to_string(idx) + ", expected struct " +
                                           std::string(Record<T>::name) + " with " + std::to_string(n) +
                                           " elements";
                        return in.fail(text, text);
                    }
                }
                return true;
            }
            if (i >= n) {
                // The bridge text gives the whole length, so count what is left.
                std::size_t total = i + 1;
                bool counted = in.skip();
                while (counted) {
                    Step more = in.next_element();
                    if (more == Step::Error) return false;
                    if (more == Step::End) break;
                    ++total;
                    counted = in.skip();
                }
                if (!counted) return false;
                return in.fail(
                    "invalid length " + std::to_string(i + 1) + ", expected struct " +
                        std::string(Record<T>::name) + " with " + std::to_string(n) + " elements",
                    "invalid length " + std::to_string(total) + ", expected fewer elements in array");
            }
            std::size_t idx = 0;
            bool ok = true;
            std::string_view key;
            std::apply(
                [&](const auto&... f) {
                    (void)((idx++ == i ? (key = f.key, ok = read_field(in, f, out.*(f.member)), true)
                                       : false) ||
                           ...);
                },
                Record<T>::fields);
            if (!ok) {
                in.error().prefix_key(key);
                return false;
            }
            ++i;
        }
    }
    return in.type_error(kind, "struct " + std::string(Record<T>::name));
}

template <class R, class T>
bool read_value(R& in, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return in.boolean(out);
    } else if constexpr (is_integer<T>) {
        if constexpr (std::is_unsigned_v<T>) {
            std::uint64_t v;
            if (!in.unsigned_integer(v, std::numeric_limits<T>::max(), integer_name<T>())) return false;
            out = static_cast<T>(v);
        } else {
            std::int64_t v;
            if (!in.signed_integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   integer_name<T>()))
                return false;
            out = static_cast<T>(v);
        }
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        return in.number(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return in.string(out);
    } else if constexpr (IsEnum<T>) {
        Kind kind;
        if (!in.peek(kind)) return false;
        std::string text;
        if (kind == Kind::String) {
            if (!in.string(text)) return false;
        } else if (kind == Kind::Object) {
            // {"text": null}: the form some writers use for unit variants.
            static constexpr std::string_view single = "invalid value: map, expected map with a single key";
            if (!in.begin_object()) return false;
            if (in.next_key(text) != Step::Item)
                return in.error().failed ? false
                                         : in.fail("expected " + enum_expected<T>(), std::string(single));
            Kind inner;
            if (!in.peek(inner)) return false;
            if (inner != Kind::Null) {
                return in.fail("invalid type: " + std::string(inner == Kind::Number ? "number" : "value") +
                                   ", expected null",
                               "invalid type: " + in.found() + ", expected unit");
            }
            if (!in.null()) return false;
            std::string extra;
            Step s = in.next_key(extra);
            if (s == Step::Error) return false;
            if (s == Step::Item)
                return in.fail("expected an object with one key, " + enum_expected<T>(), std::string(single));
        } else {
            std::string f = in.found();
            return in.fail("invalid type: " + std::string(kind == Kind::Null ? "null" : "value") +
                               ", expected enum " + std::string(Enum<T>::name),
                           "invalid type: " + f + ", expected string or map");
        }
        const auto& texts = Enum<T>::texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text) {
                out = static_cast<T>(i);
                return true;
            }
        }
        return in.fail("unknown variant, expected " + enum_expected<T>(),
                       "unknown variant `" + text + "`, expected " + enum_variants<T>());
    } else if constexpr (is_clearable<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind == Kind::Null) {
            out = T::cleared();
            return in.null();
        }
        std::remove_cvref_t<decltype(*out.value())> v{};
        if (!read_value(in, v)) return false;
        out = T(std::move(v));
        return true;
    } else if constexpr (is_optional<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind == Kind::Null) {
            out.reset();
            return in.null();
        }
        typename T::value_type v{};
        if (!read_value(in, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (is_pair_of_strings<T>) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Array) return in.type_error(kind, "a pair of two strings");
        if (!in.begin_array()) return false;
        Step s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 0, expected a pair of two strings");
        if (!in.string(out.first)) return false;
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 1, expected a pair of two strings");
        if (!in.string(out.second)) return false;
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::Item) return in.fail("invalid length 3 or more, expected a pair of two strings");
        return true;
    } else if constexpr (is_pair<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Array) return in.type_error(kind, "a tuple of size 2");
        if (!in.begin_array()) return false;
        Step s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 0, expected a tuple of size 2");
        if (!read_value(in, out.first)) return false;
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 1, expected a tuple of size 2");
        if (!read_value(in, out.second)) return false;
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::Item) return in.fail("invalid length 3 or more, expected a tuple of size 2");
        return true;
    } else if constexpr (is_vector<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Array) return in.type_error(kind, "a sequence");
        if (!in.begin_array()) return false;
        out.clear();
        for (std::size_t i = 0;; ++i) {
            Step s = in.next_element();
            if (s == Step::Error) return false;
            if (s == Step::End) return true;
            typename T::value_type e{};
            if (!read_value(in, e)) {
                in.error().prefix_index(i);
                return false;
            }
            out.push_back(std::move(e));
        }
    } else if constexpr (is_string_map<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Object) return in.type_error(kind, "a map");
        if (!in.begin_object()) return false;
        out.clear();
        std::string key;
        for (;;) {
            Step s = in.next_key(key);
            if (s == Step::Error) return false;
            if (s == Step::End) return true;
            typename T::mapped_type e{};
            if (!read_value(in, e)) {
                in.error().prefix_key(key);
                return false;
            }
            if (!out.emplace(key, std::move(e)).second) {
                in.fail("duplicate field", "duplicate field `" + key + "`");
                in.error().prefix_key(key);
                return false;
            }
        }
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return in.free_value(out);
    } else if constexpr (IsRecord<T>) {
        return read_record(in, out);
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <class R, class T>
std::expected<T, std::string> read_top(R& in) {
    T out{};
    if (!read_value(in, out) || !in.finish()) return std::unexpected(in.error().message());
    return out;
}

template <class R, class T>
std::expected<T, std::string> read_top_bridge(R& in) {
    T out{};
    if (!read_value(in, out) || !in.finish()) return std::unexpected(in.error().detail);
    return out;
}

}  // namespace detail

template <class T>
std::string write(const T& v) {
    Writer w(false);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::string write_pretty(const T& v) {
    Writer w(true);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::expected<T, std::string> read(std::string_view text) {
    TextReader in(text);
    return detail::read_top<TextReader, T>(in);
}

// The forms of what the program stores for itself: any bytes in a text round-trip (Bytes::Escaped).
template <class T>
std::string write_stored(const T& v) {
    Writer w(false, 1024, Bytes::Escaped);
    detail::write_value(w, v);
    return w.take();
}

template <class T>
std::expected<T, std::string> read_stored(std::string_view text) {
    TextReader in(text, Bytes::Escaped);
    return detail::read_top<TextReader, T>(in);
}

template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& v) {
    ValueReader in(v);
    return detail::read_top<ValueReader, T>(in);
}

// The reader of command arguments: the rules of read_value, with the texts pages are answered with.
template <class T>
std::expected<T, std::string> read_bridge(const nlohmann::json& v) {
    ValueReader in(v);
    return detail::read_top_bridge<ValueReader, T>(in);
}

// The same over JSON text.
template <class T>
std::expected<T, std::string> read_bridge_text(std::string_view text) {
    TextReader in(text);
    return detail::read_top_bridge<TextReader, T>(in);
}

// A number as the codec writes it: the shortest decimal that reads back the same, always with a fraction
// or an exponent ("8.0", "1.5", "1e20"); not finite: "null".
std::string format_double(double v);

template <class T>
nlohmann::json to_value(const T& v) {
    // Through the text form so that the value holds exactly what the writer writes.
    return nlohmann::json::parse(write(v));
}

// Parses free-form JSON text with the strict tokenizer (duplicate keys: the last one wins).
std::expected<nlohmann::json, std::string> parse_free(std::string_view text);

}  // namespace jorv::common::json
