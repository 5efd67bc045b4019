// Writes the pages' side of the contract with the program: the TypeScript module of every command's
// arguments and answer, every page event's payload, the records they carry and the kinds of failure,
// made from the command index (app/commands/index.hpp, results.hpp), the page events
// (app/page_events.hpp), the records' field lists and the kinds of failure (core/failure.hpp).
// With --json it writes the commands' argument keys and the event names instead, for the
// checks of the test fakes.
//
//   jorv-page-contract                 the module, on standard output
//   jorv-page-contract --write FILE    the module, into FILE
//   jorv-page-contract --check FILE    fails when FILE is not the module this program writes
//   jorv-page-contract --json          {"commands": {name: [keys]}, "window": {...}, "events": [names]}
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/index.hpp"
#include "app/commands/results.hpp"
#include "app/page_events.hpp"
#include "common/json.hpp"
#include "core/failure.hpp"

namespace {

using namespace jorv;
namespace json = common::json;
using app::commands::Bytes;
using app::commands::Extends;
using app::commands::Null;
using app::commands::PatchOf;

template <class T>
struct Shape {
    static constexpr bool optional = false, vector = false, map = false, pair = false, clearable = false,
                          extends = false, patch = false;
};
template <class R>
struct Shape<PatchOf<R>> : Shape<void> {
    static constexpr bool patch = true;
    using inner = R;
};
template <class T>
struct Shape<std::optional<T>> : Shape<void> {
    static constexpr bool optional = true;
    using inner = T;
};
template <class T, class A>
struct Shape<std::vector<T, A>> : Shape<void> {
    static constexpr bool vector = true;
    using inner = T;
};
template <class T, class C, class A>
struct Shape<std::map<std::string, T, C, A>> : Shape<void> {
    static constexpr bool map = true;
    using inner = T;
};
template <class A, class B>
struct Shape<std::pair<A, B>> : Shape<void> {
    static constexpr bool pair = true;
    using first = A;
    using second = B;
};
template <class T>
struct Shape<json::Clearable<T>> : Shape<void> {
    static constexpr bool clearable = true;
    using inner = T;
};
template <class B, class O>
struct Shape<Extends<B, O>> : Shape<void> {
    static constexpr bool extends = true;
    using base = B;
    using own = O;
};

// Records are written once each, as they are first met; a record met as an answer or a payload is
// written in its written form (every key present), one met only in arguments in its read form (keys the
// reader may go without are optional).
class Module {
  public:
    template <class T>
    std::string type(bool input) {
        if constexpr (std::is_same_v<T, bool>) {
            return "boolean";
        } else if constexpr (std::is_arithmetic_v<T>) {
            return "number";
        } else if constexpr (std::is_same_v<T, std::string>) {
            return "string";
        } else if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, std::nullptr_t>) {
            return "null";
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return "unknown";
        } else if constexpr (json::IsEnum<T>) {
            return enumeration<T>();
        } else if constexpr (Shape<T>::optional || Shape<T>::clearable) {
            std::string inner = type<typename Shape<T>::inner>(input);
            return inner == "unknown" ? inner : inner + " | null";
        } else if constexpr (Shape<T>::vector) {
            std::string inner = type<typename Shape<T>::inner>(input);
            return inner.find(" | ") == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
        } else if constexpr (Shape<T>::map) {
            return "Record<string, " + type<typename Shape<T>::inner>(input) + ">";
        } else if constexpr (Shape<T>::pair) {
            return "[" + type<typename Shape<T>::first>(input) + ", " +
                   type<typename Shape<T>::second>(input) + "]";
        } else if constexpr (Shape<T>::patch) {
            return "Partial<" + type<typename Shape<T>::inner>(false) + ">";
        } else if constexpr (Shape<T>::extends) {
            return record<typename Shape<T>::own>(input, type<typename Shape<T>::base>(input));
        } else if constexpr (json::IsRecord<T>) {
            return record<T>(input, "");
        } else {
            static_assert(sizeof(T) == 0, "this type has no form in the page contract");
        }
    }

    const std::string& definitions() const { return defs_; }
    const std::string& error() const { return error_; }

  private:
    template <class T>
    bool claim(std::string_view name) {
        auto [it, fresh] = names_.emplace(std::string(name), typeid(T).name());
        if (!fresh && it->second != typeid(T).name())
            error_ += "two types are named " + std::string(name) + "\n";
        return fresh;
    }

    template <class E>
    std::string enumeration() {
        std::string name(json::Enum<E>::name);
        if (claim<E>(name)) {
            std::string def = "export type " + name + " =";
            bool first = true;
            for (auto t : json::Enum<E>::texts) {
                def += first ? " '" : " | '";
                def += t;
                def += '\'';
                first = false;
            }
            defs_ += def + ";\n\n";
        }
        return name;
    }

    template <class T>
    std::string record(bool input, const std::string& base) {
        std::string name(json::Record<T>::name);
        if (!claim<T>(name)) return name;
        std::string body;
        json::apply_fields([&](const auto&... f) { ((body += field<T>(f, input)), ...); },
                           json::Record<T>::fields);
        std::string head = "export interface " + name + (base.empty() ? "" : " extends " + base);
        if (input) head = "/** As pages send it. */\n" + head;
        defs_ += head + " {\n" + body + "}\n\n";
        return name;
    }

    template <class R, class F>
    std::string field(const F& f, bool input) {
        using M = std::remove_cvref_t<decltype(std::declval<R&>().*(f.member))>;
        bool optional = false;
        if (input)
            optional = json::record_has_default<R>() || Shape<M>::optional || Shape<M>::clearable;
        else
            optional = f.omit_empty;
        std::string t;
        if constexpr (std::is_same_v<M, nlohmann::json>)
            t = f.object_only ? "Record<string, unknown>" : "unknown";
        else if constexpr (Shape<M>::optional)
            // A key left out when empty holds a value whenever it is there.
            t = f.omit_empty && !input ? type<typename Shape<M>::inner>(input) : type<M>(input);
        else
            t = type<M>(input);
        return "  " + std::string(f.key) + (optional ? "?: " : ": ") + t + ";\n";
    }

    std::string defs_;
    std::string error_;
    std::map<std::string, std::string> names_;
};

template <class Args>
constexpr bool is_bytes = false;
template <>
constexpr bool is_bytes<std::tuple<Bytes>> = true;

template <class C>
std::string args_of(Module& m) {
    using Args = typename C::args;
    if constexpr (is_bytes<Args>) {
        return "Uint8Array";
    } else {
        if constexpr (std::tuple_size_v<Args> == 0) return "Record<string, never>";
        std::string s = "{ ";
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((s +=
              [&] {
                  using A = std::tuple_element_t<I, Args>;
                  bool opt = Shape<A>::optional;
                  return std::string(C::keys[I]) + (opt ? "?: " : ": ") + m.type<A>(true) + "; ";
              }()),
             ...);
        }
        (std::make_index_sequence<std::tuple_size_v<Args>>{});
        return s + "}";
    }
}

template <class Tuple>
std::vector<std::string> results_of(Module& m) {
    std::vector<std::string> results;
    std::apply(
        [&](auto... c) {
            ((results.push_back(m.type<typename app::commands::Result<decltype(c)>::type>(false))), ...);
        },
        Tuple{});
    return results;
}

template <class Tuple>
std::string commands_of(Module& m, std::string_view interface, const std::vector<std::string>& results) {
    std::string s = "export interface " + std::string(interface) + " {\n";
    std::size_t i = 0;
    std::apply(
        [&](auto... c) {
            ((s += "  " + std::string(decltype(c)::name) + ": { args: " + args_of<decltype(c)>(m) +
                   "; result: " + results[i++] + " };\n"),
             ...);
        },
        Tuple{});
    return s + "}\n\n";
}

std::string events_of(Module& m) {
    std::string s = "export interface Events {\n";
    std::apply(
        [&](auto... e) {
            ((s += "  '" + std::string(decltype(e)::name) +
                   "': " + m.type<typename decltype(e)::payload>(false) + ";\n"),
             ...);
        },
        app::page_events::All{});
    return s + "}\n\n";
}

// The kinds a failure carries beside its text, {"kind", "message", "text"} on the wire: the pages tell a
// failure by its kind. A failure of the kind Failed comes as its text alone and is not among them.
std::string failure_kinds_of() {
    std::string kinds = "export type FailureKind =";
    std::string list = "export const FAILURE_KINDS: readonly FailureKind[] = [";
    bool first = true;
    for (const auto& k : core::kFailureKinds) {
        if (k.kind == core::FailureKind::Failed) continue;
        kinds += (first ? " '" : " | '") + std::string(k.name) + "'";
        list += (first ? "'" : ", '") + std::string(k.name) + "'";
        first = false;
    }
    return kinds + ";\n\n" + list + "];\n\n";
}

constexpr std::string_view kHead =
    "// Written by jorv-page-contract (tools/page_contract.cpp) from the command index, the page events\n"
    "// and the records' field lists. Do not edit: change those and run\n"
    "//   cmake --build build --target page_contract\n"
    "// The test page_contract_current_test fails while this file differs from what the program writes.\n"
    "/* eslint-disable */\n\n";

std::string typescript(std::string& error) {
    Module m;
    // Answers and payloads first: a record both answered and sent takes its written form.
    std::string events = events_of(m);
    auto page_results = results_of<app::commands::AllCommands>(m);
    auto window_results = results_of<app::commands::WindowCommands>(m);
    std::string page = commands_of<app::commands::AllCommands>(m, "Commands", page_results);
    std::string window = commands_of<app::commands::WindowCommands>(m, "WindowCommands", window_results);
    error = m.error();
    return std::string(kHead) + m.definitions() + page + window + events + failure_kinds_of();
}

template <class Tuple>
nlohmann::json keys_of() {
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](auto... c) {
            ((out[std::string(decltype(c)::name)] =
                  [] {
                      auto keys = nlohmann::json::array();
                      for (auto k : decltype(c)::keys)
                          if (!k.empty()) keys.push_back(std::string(k));
                      return keys;
                  }()),
             ...);
        },
        Tuple{});
    return out;
}

std::string listing() {
    nlohmann::json events = nlohmann::json::array();
    std::apply([&](auto... e) { (events.push_back(std::string(decltype(e)::name)), ...); },
               app::page_events::All{});
    nlohmann::json out{{"commands", keys_of<app::commands::AllCommands>()},
                       {"window", keys_of<app::commands::WindowCommands>()},
                       {"events", events}};
    return out.dump(1) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--json") {
        std::cout << listing();
        return 0;
    }
    std::string error;
    std::string text = typescript(error);
    if (!error.empty()) {
        std::cerr << error;
        return 1;
    }
    if (args.empty()) {
        std::cout << text;
        return 0;
    }
    if (args.size() == 2 && args[0] == "--write") {
        std::ofstream out(std::string(args[1]), std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "cannot write " << args[1] << "\n";
            return 1;
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "--check") {
        std::ifstream in{std::string(args[1]), std::ios::binary};
        std::stringstream have;
        have << in.rdbuf();
        if (have.str() == text) return 0;
        std::cerr << args[1] << " is not the contract the program describes; write it anew with\n"
                  << "  cmake --build build --target page_contract\n";
        return 1;
    }
    std::cerr << "usage: jorv-page-contract [--json | --write FILE | --check FILE]\n";
    return 2;
}
