/*
 * Maps C++ types to JSON and back, choosing a branch by type at compile time. Writing starts in
 * write_value, which hands a record to write_record, and that calls write_value again for its
 * fields. Reading starts in read_top or read_top_bridge and recurses in the same way through
 * read_value, read_record and read_field, pulling one step at a time from a reader R. A failing
 * read leaves its texts in the reader's error and returns false; on the way out the enclosing
 * records, vectors and maps prefix their key or index, so the path is built from the inside
 * outwards.
 */
#pragma once
// How each type is written and read: the templates behind the entry points of common/json.hpp. One
// template per type serves both readers through their common pull interface (common/json_pull.hpp).
#include <array>
#include <cstddef>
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

#include "common/json_pull.hpp"
#include "common/json_record.hpp"
#include "common/json_writer.hpp"

namespace jorv::common::json::detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// Only maps keyed by std::string match, since the key is used directly as the JSON object's key. A
// map with another key type has no branch of its own in write_value or read_value.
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
// Stricter than may_be_missing: in array form an optional field must still be present, as null
// when it is empty, and only Clearable fields may be left off the end.
template <class M>
constexpr bool may_end_before = is_clearable<M>::value;

// "one of `a`, `b`, `c`" as the bridge texts list enum values.
template <class E>
std::string enum_variants() {
    const auto& texts = Enum<E>::texts;
    std::string s;
    // One text stands alone, two are joined by "or", and the list form serves the rest: texts a
    // and b give "`a` or `b`", while a, b and c give "one of `a`, `b`, `c`".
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

// Decides what omit_empty leaves out. A Clearable does not count as empty even when cleared, so
// write_record still writes it, as null; numbers, booleans and strings, the empty string included,
// are written too.
template <class M>
bool is_empty_value(const M& v) {
    if constexpr (is_optional<M>::value)
        return !v.has_value();
    else if constexpr (is_vector<M>::value || is_string_map<M>::value)
        return v.empty();
    else
        return false;
}

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr std::string_view integer_name() {
    using std::is_same_v;
    constexpr std::pair<bool, std::string_view> widths[] = {
        {is_same_v<T, std::uint8_t>, "u8"},   {is_same_v<T, std::uint16_t>, "u16"},
        {is_same_v<T, std::uint32_t>, "u32"}, {is_same_v<T, std::uint64_t>, "u64"},
        {is_same_v<T, std::int8_t>, "i8"},    {is_same_v<T, std::int16_t>, "i16"},
        {is_same_v<T, std::int32_t>, "i32"},  {is_same_v<T, std::int64_t>, "i64"},
    };
    for (const auto& [named, name] : widths)
        if (named) return name;
    // Reached by an integer type that is none of the fixed-width ones, such as long long where
    // std::int64_t is long.
    return std::is_unsigned_v<T> ? "unsigned integer" : "integer";
}

// The counterpart of enum_variants for the plain error text, with one form for every length: texts
// a and b give: one of "a", "b".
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

// Declared ahead because write_record and write_value call each other: a record holds values, and
// a value may be a record.
template <class T>
void write_value(Writer& w, const T& v);

template <class T>
void write_record(Writer& w, const T& rec) {
    w.begin_object();
    // The fold visits the fields in declaration order, which fixes the order of the keys in the
    // text. An omitted field loses its key as well as its value, so no key is left without one.
    apply_fields(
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
        // The enumerator's value is the index into texts, so the enumerators must count up from 0
        // in the order of the texts. read_value relies on the same rule when it casts an index
        // back.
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
        // An object_only field holds free JSON that must be an object, so its kind is checked
        // before the value is read. For members of any other type the flag is not looked at.
        if (f.object_only) {
            Kind kind;
            if (!in.peek(kind)) return false;
            if (kind != Kind::Object) return in.type_error(kind, "a map");
        }
    }
    return read_value(in, out);
}

template <class T>
constexpr auto field_keys = apply_fields(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Record<T>::fields);

// The place of `key` among T's fields, trying `hint` first; the field count when there is none.
template <class T>
std::size_t field_index(std::string_view key, std::size_t hint) {
    const auto& keys = field_keys<T>;
    // With fields a, b, c and hint 1, key b is found by one comparison. A hint of 3, left behind
    // after c, fails the bound check and falls through to the scan.
    if (hint < keys.size() && keys[hint] == key) return hint;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return keys.size();
}

template <class R, class T, std::size_t I>
bool read_field_number(R& in, T& out) {
    const auto& f = field_at<I>(Record<T>::fields);
    return read_field(in, f, out.*(f.member));
}

template <class R, class T>
bool read_field_at(R& in, T& out, std::size_t idx) {
    using Read = bool (*)(R&, T&);
    // One function pointer per field, built at compile time, turns a run-time index into a read of
    // a member whose type is known at compile time. Nothing here checks the bound, so idx must be
    // below the field count; read_record sees to that by testing matched first.
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Read, sizeof...(I)>{&read_field_number<R, T, I>...};
    }
    (std::make_index_sequence<field_keys<T>.size()>{});
    return table[idx](in, out);
}

template <class R, class T>
bool read_record(R& in, T& out) {
    constexpr std::size_t n = std::remove_cvref_t<decltype(Record<T>::fields)>::size;
    Kind kind;
    if (!in.peek(kind)) return false;
    if (kind == Kind::Object) {
        if (!in.begin_object()) return false;
        // The extra slot keeps the array from having size zero when a record has no fields.
        bool seen[n + 1] = {};
        // Unknown keys are skipped rather than refused, but they are remembered, because repeating
        // one is an error just as it is for a known field.
        std::vector<std::string> unknown_seen;
        std::string key;
        // Records are written in field order, so the field after the last one read is tried first.
        std::size_t next = 0;
        for (;;) {
            Step s = in.next_key(key);
            if (s == Step::Error) return false;
            if (s == Step::End) break;
            std::size_t idx = field_index<T>(key, next);
            bool matched = idx < n, ok = true;
            if (matched) {
                next = idx + 1;
                // Testing seen first means that the value of a repeated field is not read and
                // cannot overwrite the first one. A false ok therefore stands for a duplicate or a
                // failed read; as seen is set only after a good read, the check below can tell the
                // two apart.
                ok = !seen[idx] && read_field_at<R, T>(in, out, idx);
            }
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
        // A record with a default skips this check, and its unseen fields keep what out already
        // held. Otherwise the fold stops at the first unseen field that is neither optional nor
        // Clearable, so the error names the earliest one in declaration order.
        if constexpr (!record_has_default<T>()) {
            std::size_t idx = 0;
            bool missing = false;
            apply_fields(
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
        // In array form elements are matched to fields by position, so i is both the count read so
        // far and the index of the next field.
        std::size_t i = 0;
        for (;;) {
            Step s = in.next_element();
            if (s == Step::Error) return false;
            if (s == Step::End) {
                // With four plain fields and an array of two, i is 2: idx steps past 0 and 1 and
                // stops at 2, which gives "invalid length 2". If the last two fields are
                // Clearable, the fold runs to its end with missing still false and the array is
                // accepted.
                if constexpr (!record_has_default<T>()) {
                    // The first field from here on that the array may not end before.
                    std::size_t idx = 0;
                    bool missing = false;
                    apply_fields(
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
                // A record of two fields given five elements gets here with i at 2 and total at 3,
                // which already counts the current element; the loop raises total to 5. The first
                // text then says length 3 and the bridge text length 5.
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
            // The field at position i is the one read. The trailing true in the comma expression
            // stops the fold there even when read_field failed, so the outcome has to travel in
            // ok.
            apply_fields(
                [&](const auto&... f) {
                    (void)((idx++ == i ? (key = f.key, ok = read_field(in, f, out.*(f.member)), true)
                                       : false) ||
                           ...);
                },
                Record<T>::fields);
            if (!ok) {
                // The array form also names the field's key, not its position, so an error path
                // reads the same for both forms.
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
        // The value is read in 64 bits with T's own limits passed along, 0 to 255 for
        // std::uint8_t. The reader has to refuse anything outside them, because the cast that
        // follows would change such a value silently.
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
        // Both accepted forms, a plain string and an object with one key, leave the variant's name
        // here for the lookup below.
        std::string text;
        if (kind == Kind::String) {
            if (!in.string(text)) return false;
        } else if (kind == Kind::Object) {
            // {"text": null}: the form some writers use for unit variants.
            static constexpr std::string_view single = "invalid value: map, expected map with a single key";
            if (!in.begin_object()) return false;
            // A reader error and an empty object both land here. After an error the reader already
            // holds its texts, which must not be replaced; only the empty object gets the text
            // about a single key.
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
            // One more step makes sure that the object ends here: {"a": null, "b": null} is
            // refused although its first key is fine.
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
        // The match is exact, case included, and the position found becomes the enumerator.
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
            // An explicit null becomes the cleared state, which differs from a missing key: in
            // that case this branch does not run and out keeps its initial state.
            out = T::cleared();
            return in.null();
        }
        // The inner type is taken from what value() dereferences to. Reading into a separate v
        // leaves out as it was when the read fails.
        std::remove_cvref_t<decltype(*out.value())> v{};
        if (!read_value(in, v)) return false;
        out = T(std::move(v));
        return true;
    } else if constexpr (is_optional<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind == Kind::Null) {
            // Null has to empty the optional explicitly, since out may already hold a value from
            // its record's default.
            out.reset();
            return in.null();
        }
        typename T::value_type v{};
        if (!read_value(in, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (is_pair<T>::value) {
        // Errors name a pair of strings as such, any other pair as a tuple.
        constexpr std::string_view expected =
            is_pair_of_strings<T> ? "a pair of two strings" : "a tuple of size 2";
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Array) return in.type_error(kind, expected);
        if (!in.begin_array()) return false;
        Step s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 0, expected " + std::string(expected));
        if (!read_value(in, out.first)) return false;
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::End) return in.fail("invalid length 1, expected " + std::string(expected));
        if (!read_value(in, out.second)) return false;
        // A pair must have exactly two elements, so a third step is taken to see the end. The rest
        // is not counted, hence "3 or more".
        s = in.next_element();
        if (s == Step::Error) return false;
        if (s == Step::Item) return in.fail("invalid length 3 or more, expected " + std::string(expected));
        return true;
    } else if constexpr (is_vector<T>::value) {
        Kind kind;
        if (!in.peek(kind)) return false;
        if (kind != Kind::Array) return in.type_error(kind, "a sequence");
        if (!in.begin_array()) return false;
        // The member may hold entries from its record's default; the array read here replaces them
        // rather than adding to them.
        out.clear();
        for (std::size_t i = 0;; ++i) {
            Step s = in.next_element();
            if (s == Step::Error) return false;
            if (s == Step::End) return true;
            // A new element on each pass, so that fields missing from one record cannot show
            // values left by the record before it.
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
            // emplace refuses a key that is already there, so the first value stays and the repeat
            // is reported. Unlike in read_record, the repeated value has been read by then, so if
            // it is malformed its own error comes first.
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
        // The condition depends on T, so it fails only when this branch is chosen for a type, not
        // whenever the template is parsed.
        static_assert(sizeof(T) == 0, "type has no JSON form");
    }
}

template <class R, class T>
std::expected<T, std::string> read_top(R& in) {
    // Reading fills a value-initialised T, so T must be default constructible. On failure the
    // partly filled value is dropped and the caller gets only the text.
    T out{};
    if (!read_value(in, out) || !in.finish()) return std::unexpected(in.error().message());
    return out;
}

template <class R, class T>
std::expected<T, std::string> read_top_bridge(R& in) {
    T out{};
    // The steps are those of read_top; only the text differs, detail holding the bridge wording in
    // place of message().
    if (!read_value(in, out) || !in.finish()) return std::unexpected(in.error().detail);
    return out;
}

}  // namespace jorv::common::json::detail
