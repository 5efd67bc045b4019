#pragma once
// How a record or an enum declares its JSON form. Light on purpose: record headers include this one;
// code that reads or writes JSON includes common/json.hpp.
//
//   struct Foo { std::uint32_t count = 4; std::optional<std::string> note; Colour colour = Colour::Red; };
//   template <> struct jorv::common::json::Record<Foo> {
//       static constexpr std::string_view name = "Foo";          // errors say "struct Foo"
//       static constexpr auto fields = std::tuple{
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
#include <array>
#include <string_view>
#include <tuple>

namespace jorv::common::json {

template <class T>
struct Record;  // specialised per record: name, fields

template <class E>
struct Enum;  // specialised per enum: name, texts (in declaration order, values 0..N-1)

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
    bool object_only = false;  // a free value (nlohmann::json) that must be a JSON object
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

// A free value that reads only from a JSON object (null, arrays and scalars are refused).
template <class T, class M>
constexpr Field<T, M> object_field(std::string_view key, M T::*member) {
    return {key, member, true};
}

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};

template <class E>
concept IsEnum = requires {
    Enum<E>::texts;
};

}  // namespace jorv::common::json
