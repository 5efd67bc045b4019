#pragma once
// How a record or an enum declares its JSON form. Light on purpose: record headers include this one;
// code that reads or writes JSON includes common/json.hpp.
//
//   struct Foo { std::uint32_t count = 4; std::optional<std::string> note; Colour colour = Colour::Red; };
//   template <> struct jorv::common::json::Record<Foo> {
//       static constexpr std::string_view name = "Foo";          // errors say "struct Foo"
//       static constexpr auto fields = jorv::common::json::Fields{
//           jorv::common::json::field("count", &Foo::count),
//           jorv::common::json::field("note", &Foo::note),
//           jorv::common::json::field("colour", &Foo::colour),
//       };
//   };
//   template <> struct jorv::common::json::Enum<Colour> {
//       static constexpr std::string_view name = "Colour";
//       static constexpr std::array<std::string_view, 2> texts{"red", "blue"};  // values 0, 1, ...
//   };
//
// Defaults come from the record's member initialisers: a missing key keeps the default-constructed value.
// A record declared with `static constexpr bool has_default = false;` has none: its fields that are not
// optional (or clearable) are required, and its array form must not stop before one of them.
//
// A record used in many files has its codec compiled once: its header writes
// JORV_JSON_EXTERN_CODEC(Foo) after the Record specialisation, and one source file of its library
// includes common/json.hpp and writes JORV_JSON_INSTANTIATE_CODEC(Foo).
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace jorv::common::json {

template <class T>
struct Record;  // specialised per record: name, fields

// The codec's entry points, defined in common/json.hpp.
template <class T>
std::string write(const T& v);
template <class T>
std::string write_pretty(const T& v);
template <class T>
std::expected<T, std::string> read(std::string_view text);
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& v);
template <class T>
std::expected<T, std::string> read_bridge(const nlohmann::json& v);
template <class T>
std::string write_stored(const T& v);
template <class T>
std::expected<T, std::string> read_stored(std::string_view text);
template <class T>
nlohmann::json to_value(const T& v);

template <class E>
struct Enum;  // specialised per enum: name, texts (in declaration order, values 0..N-1)

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool object_only = false;  // a free value (nlohmann::json) that must be a JSON object
    bool omit_empty = false;   // the writer leaves the key out when the value is absent or an empty list
};

// A record's fields in order. A std::tuple of them would do, but its constructors' constraints make every
// unit that sees a record pay seconds of compile time; this list costs next to nothing.
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};
template <class Seq, class... F>
struct FieldList;
template <std::size_t... I, class... F>
struct FieldList<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
    constexpr explicit FieldList(F... f) : FieldSlot<I, F>{f}... {}
    template <class Fn>
    constexpr decltype(auto) apply(Fn&& fn) const {
        return static_cast<Fn&&>(fn)(static_cast<const FieldSlot<I, F>&>(*this).field...);
    }
};
template <std::size_t I, class F>
constexpr const F& slot_field(const FieldSlot<I, F>& s) {
    return s.field;
}
}  // namespace detail

template <class... F>
struct Fields : detail::FieldList<std::index_sequence_for<F...>, F...> {
    static constexpr std::size_t size = sizeof...(F);
    constexpr Fields(F... f) : detail::FieldList<std::index_sequence_for<F...>, F...>(f...) {}
};
template <class... F>
Fields(F...) -> Fields<F...>;

// std::apply and std::get for a field list.
template <class Fn, class... F>
constexpr decltype(auto) apply_fields(Fn&& fn, const Fields<F...>& fields) {
    return fields.apply(static_cast<Fn&&>(fn));
}
template <std::size_t I, class... F>
constexpr const auto& field_at(const Fields<F...>& fields) {
    return detail::slot_field<I>(fields);
}

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

// A free value that reads only from a JSON object (null, arrays and scalars are refused).
template <class T, class M>
constexpr Field<T, M> object_field(std::string_view key, M T::*member) {
    return {key, member, true};
}

// Written only when it holds something: an optional with a value, a list or a map with elements.
template <class T, class M>
constexpr Field<T, M> omitted_when_empty(std::string_view key, M T::*member) {
    return {key, member, false, true};
}

// A field with three states: the key is absent (leave alone), null (clear), or a value (set).
template <class T>
class Clearable {
  public:
    Clearable() = default;
    static Clearable cleared() {
        Clearable c;
        c.given_ = true;
        return c;
    }
    Clearable(T v) : given_(true), value_(std::move(v)) {}

    bool absent() const { return !given_; }
    bool is_clear() const { return given_ && !value_; }
    bool is_set() const { return value_.has_value(); }
    const std::optional<T>& value() const { return value_; }  // none when absent or cleared

    bool operator==(const Clearable&) const = default;

  private:
    bool given_ = false;
    std::optional<T> value_;
};

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};

template <class E>
concept IsEnum = requires {
    Enum<E>::texts;
};

template <class T>
constexpr bool record_has_default() {
    if constexpr (requires { Record<T>::has_default; })
        return Record<T>::has_default;
    else
        return true;
}

}  // namespace jorv::common::json

// Inside namespace jorv::common::json.
#define JORV_JSON_CODEC_(how, T)                                                      \
    how template std::string write<T>(const T&);                                      \
    how template std::string write_pretty<T>(const T&);                               \
    how template std::expected<T, std::string> read<T>(std::string_view);             \
    how template std::expected<T, std::string> read_value<T>(const nlohmann::json&);  \
    how template std::expected<T, std::string> read_bridge<T>(const nlohmann::json&); \
    how template std::string write_stored<T>(const T&);                               \
    how template std::expected<T, std::string> read_stored<T>(std::string_view);      \
    how template nlohmann::json to_value<T>(const T&)
#define JORV_JSON_EXTERN_CODEC(T) JORV_JSON_CODEC_(extern, T)
#define JORV_JSON_INSTANTIATE_CODEC(T) JORV_JSON_CODEC_(, T)
