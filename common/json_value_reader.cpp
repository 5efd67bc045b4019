/*
 * Walks an already parsed nlohmann::json tree and hands out its values one read at a time. A
 * single pointer marks the pending value: a typed read checks its kind and clears the pointer,
 * while next_key and next_element set it from the iterator of the innermost open container. Those
 * iterators sit on a stack, so the caller steps a container until Step::End before going on with
 * its parent. The first failure is kept, and the tree must outlive the reader, which holds
 * pointers into it.
 */
#include "common/json_value_reader.hpp"

#include <limits>
#include <utility>

namespace jorv::common::json {

namespace {

Kind kind_of(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean:
            return Kind::Bool;
        case T::number_integer:
        case T::number_unsigned:
        case T::number_float:
            return Kind::Number;
        case T::string:
            return Kind::String;
        case T::array:
            return Kind::Array;
        case T::object:
            return Kind::Object;
        // Besides null itself, the library's binary and discarded values end up here, so null()
        // accepts them too.
        default:
            return Kind::Null;
    }
}

}  // namespace

// Later failures are dropped, so an error raised while callers unwind cannot replace the first
// one. The result is false in both cases, which lets a reader end with `return fail(...)`.
bool ValueReader::fail(std::string problem, std::string detail) {
    if (err_.failed) return false;
    err_.failed = true;
    // Without a detail, problem is copied here, so this has to run before the next line moves
    // problem away.
    err_.detail = detail.empty() ? problem : std::move(detail);
    err_.problem = std::move(problem);
    return false;
}

// Builds two texts: the problem names only the kind, the detail also shows the value. With 7
// pending and a string wanted, the detail is "invalid type: integer `7`, expected a string". It
// needs the value still pending, so call it before consuming.
bool ValueReader::type_error(Kind found_kind, std::string_view expected) {
    std::string d = "invalid type: " + found() + ", expected " + std::string(expected);
    if (found_kind == Kind::Number && pending_ && pending_->is_number_float())
        return fail("invalid type: floating point number, expected " + std::string(expected), std::move(d));
    return fail(
        "invalid type: " + std::string(detail::kind_name(found_kind)) + ", expected " + std::string(expected),
        std::move(d));
}

std::string ValueReader::found() {
    if (!pending_) return "value";
    const auto& v = *pending_;
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case T::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case T::number_float:
            return detail::found_float(v.get<double>());
        case T::string:
            return "string " + detail::quote_text(v.get_ref<const std::string&>());
        case T::array:
            return "sequence";
        case T::object:
            return "map";
        default:
            return "null";
    }
}

// Integers pass as well, because kind_of maps the three number types to Kind::Number: a stored 3
// is read as 3.0.
bool ValueReader::number(double& out) {
    const auto* v = take(Kind::Number, "f64");
    if (v) out = v->get<double>();
    return v != nullptr;
}

bool ValueReader::peek(Kind& kind) {
    if (!pending_) return fail("no value");
    kind = kind_of(*pending_);
    return true;
}

const nlohmann::json* ValueReader::take(Kind kind, std::string_view expected) {
    Kind k;
    if (!peek(k)) return nullptr;
    if (k != kind) {
        type_error(k, expected);
        return nullptr;
    }
    // Clearing the pointer is what consumes the value: another read before the next step fails
    // with "no value". The returned pointer stays usable because it points into the caller's tree.
    return std::exchange(pending_, nullptr);
}

bool ValueReader::null() {
    return take(Kind::Null, "null") != nullptr;
}

bool ValueReader::boolean(bool& out) {
    const auto* v = take(Kind::Bool, "a boolean");
    if (v) out = v->get<bool>();
    return v != nullptr;
}

// Goes by the stored type, not the numeric value: 5.0 is a float and gives a type error. On
// failure out is untouched and the value stays pending.
bool ValueReader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Number || pending_->is_number_float()) return type_error(k, expected);
    std::uint64_t v;
    if (pending_->is_number_unsigned()) {
        v = pending_->get<std::uint64_t>();
    } else {
        auto s = pending_->get<std::int64_t>();
        // A signed type may still hold a value such as 5, so the sign decides. The test must come
        // before the cast, which would turn -1 into 18446744073709551615.
        if (s < 0)
            return fail("invalid value: negative number, expected " + std::string(expected),
                        detail::invalid_value(std::to_string(s), expected));
        v = static_cast<std::uint64_t>(s);
    }
    if (v > max)
        return fail("invalid value: number out of range, expected " + std::string(expected),
                    detail::invalid_value(std::to_string(v), expected));
    out = v;
    pending_ = nullptr;
    return true;
}

bool ValueReader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Number || pending_->is_number_float()) return type_error(k, expected);
    std::int64_t v;
    if (pending_->is_number_unsigned()) {
        auto u = pending_->get<std::uint64_t>();
        // Checked before the cast: 9223372036854775808 would otherwise wrap to the lowest int64
        // and could pass the range test below as a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("invalid value: number out of range, expected " + std::string(expected),
                        detail::invalid_value(std::to_string(u), expected));
        v = static_cast<std::int64_t>(u);
    } else {
        v = pending_->get<std::int64_t>();
    }
    if (v < min || v > max)
        return fail("invalid value: number out of range, expected " + std::string(expected),
                    detail::invalid_value(std::to_string(v), expected));
    out = v;
    pending_ = nullptr;
    return true;
}

bool ValueReader::string(std::string& out) {
    const auto* v = take(Kind::String, "a string");
    if (v) out = v->get_ref<const std::string&>();
    return v != nullptr;
}

bool ValueReader::open(Kind kind, std::string_view expected) {
    const auto* v = take(kind, expected);
    // Taking the container leaves nothing pending, so the caller has to step to a member or
    // element before reading.
    if (v) open_.push_back({v, v->begin()});
    return v != nullptr;
}

bool ValueReader::begin_object() {
    return open(Kind::Object, "a map");
}

// Needs an open container, and it must be an object, since key() works on object iterators only.
// At the end the entry is popped, which puts the parent back on top, and key keeps its old
// content.
Step ValueReader::next_key(std::string& key) {
    auto& o = open_.back();
    if (o.it == o.container->end()) {
        open_.pop_back();
        return Step::End;
    }
    key = o.it.key();
    // This replaces whatever was pending, so a member the caller left unread is simply passed
    // over.
    pending_ = &o.it.value();
    ++o.it;
    return Step::Item;
}

bool ValueReader::begin_array() {
    return open(Kind::Array, "a sequence");
}

Step ValueReader::next_element() {
    auto& o = open_.back();
    if (o.it == o.container->end()) {
        open_.pop_back();
        return Step::End;
    }
    pending_ = &*o.it;
    ++o.it;
    return Step::Item;
}

// Copies the whole subtree whatever its kind, a JSON null included; only the lack of a pending
// value fails.
bool ValueReader::free_value(nlohmann::json& out) {
    if (!pending_) return fail("no value");
    out = *pending_;
    pending_ = nullptr;
    return true;
}

}  // namespace jorv::common::json
