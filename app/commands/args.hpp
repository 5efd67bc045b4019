/*
 * Turns a call's payload into the typed argument tuple of its command, or into the text that
 * refuses the call. read_args expands over the tuple's positions, read_all fills them one by one,
 * and read_one picks the way of reading from the argument's type. C::keys and C::args must line
 * up, since one index selects both the key and the slot. A byte body is moved out of the payload,
 * so it can be read only once.
 */
#pragma once
// Reading a command's arguments from its payload: each argument by its key, in the index's order; the
// first failure ends the call before its body runs.
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/index.hpp"
#include "common/json.hpp"

namespace jorv::app::commands {

// The argument object of a call, or the raw byte body of import_dropped_files.
using Payload = std::variant<nlohmann::json, Bytes>;

// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason);

inline constexpr std::string_view kDroppedNotIntact = "the dropped files did not arrive intact";

namespace detail {

// Singles out PatchOf types, which read_one builds from the raw JSON value.
template <class T>
struct is_patch : std::false_type {};
template <class R>
struct is_patch<PatchOf<R>> : std::true_type {};

// Singles out the types for which an absent key is no error.
template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> read_one(std::string_view name, std::string_view key, Payload& payload) {
    if constexpr (std::is_same_v<T, Bytes>) {
        if (auto* bytes = std::get_if<Bytes>(&payload)) return std::move(*bytes);
        return std::unexpected(std::string(kDroppedNotIntact));
    } else {
        const auto* object = std::get_if<nlohmann::json>(&payload);
        if (!object) {
            return std::unexpected(invalid_args(name, key,
                                                "command " + std::string(name) +
                                                    " expected a value for key " + std::string(key) +
                                                    " but the IPC call used a bytes payload"));
        }
        const nlohmann::json* value = nullptr;
        // JSON that is not an object, such as null, is treated like an object without keys:
        // optional arguments come out empty and a required one is reported missing.
        if (object->is_object()) {
            auto it = object->find(key);
            if (it != object->end()) value = &*it;
        }
        if (!value) {
            if constexpr (is_opt<T>::value) {
                // Only an absent key ends here; an explicit null under the key goes on to
                // read_bridge.
                return T{};
            } else {
                return std::unexpected(invalid_args(
                    name, key, "command " + std::string(name) + " missing required key " + std::string(key)));
            }
        }
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            return *value;
        } else if constexpr (is_patch<T>::value) {
            // The patch takes the JSON value as it stands, with no check at this point.
            return T{*value};
        } else {
            auto r = common::json::read_bridge<T>(*value);
            if (!r) return std::unexpected(invalid_args(name, key, r.error()));
            return std::move(*r);
        }
    }
}

// The tuple is default-built and then assigned slot by slot, so argument types need both
// abilities. For keys id and replace, the second optional, {"id":7} fills the first slot and
// leaves the second empty, while {} fails at id. A command without arguments succeeds whatever the
// payload, because an empty && fold is true.
template <class C, std::size_t... I>
std::expected<typename C::args, std::string> read_all(Payload& payload, std::index_sequence<I...>) {
    typename C::args out;
    std::string error;
    // Left to right, stopping at the first failure: later arguments are not read.
    bool ok = ([&] {
        auto r = read_one<std::tuple_element_t<I, typename C::args>>(C::name, C::keys[I], payload);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        std::get<I>(out) = std::move(*r);
        return true;
    }() && ...);
    if (!ok) return std::unexpected(std::move(error));
    return out;
}

}  // namespace detail

template <class C>
std::expected<typename C::args, std::string> read_args(Payload& payload) {
    return detail::read_all<C>(payload, std::make_index_sequence<std::tuple_size_v<typename C::args>>{});
}

}  // namespace jorv::app::commands
