#pragma once
// What went wrong, for the caller that acts on it and for the people who read it: a kind and a text.
// Most failures are of the kind Failed and their text is all there is; a failure that something branches on
// (a page that words it in the user's language, a door that answers differently) gets a kind of its own in
// kFailureKinds, and the kind travels beside the text through every door: the pages' wire, jorv-cmd. The
// page contract names the kinds from this table, so a page tells a failure by its kind, never by its words.
//
// A Failure is made from a text (of the kind Failed), converts to its text, and compares with a text by its
// text, so code that only shows or passes on an error text takes one as it took a string.
#include <array>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace jorv::core {

enum class FailureKind {
    Failed,         // any failure nothing acts on by its kind
    ServicePaused,  // the service lock holds: nothing is added, started or grabbed
};

struct FailureKindName {
    FailureKind kind;
    std::string_view name;  // as the pages and jorv-cmd name it
    std::string_view text;  // the one text every door answers with; empty for a kind whose texts vary
};

inline constexpr std::array<FailureKindName, 2> kFailureKinds{{
    {FailureKind::Failed, "failed", ""},
    {FailureKind::ServicePaused, "servicePaused", "Jorv is paused: work is in progress"},
}};

constexpr const FailureKindName& failure_kind_name(FailureKind kind) {
    for (const auto& k : kFailureKinds) {
        if (k.kind == kind) return k;
    }
    return kFailureKinds.front();
}

struct Failure {
    FailureKind kind = FailureKind::Failed;
    std::string text;

    Failure() = default;
    Failure(FailureKind k, std::string t) : kind(k), text(std::move(t)) {}
    // A text alone is a failure nothing acts on by its kind.
    Failure(std::string t) : text(std::move(t)) {}        // NOLINT(google-explicit-constructor)
    Failure(const char* t) : text(t) {}                   // NOLINT(google-explicit-constructor)
    operator const std::string&() const { return text; }  // NOLINT(google-explicit-constructor)

    // A kind other than Failed: one something acts on, which travels beside the text.
    bool has_kind() const { return kind != FailureKind::Failed; }

    bool operator==(const Failure&) const = default;
    friend bool operator==(const Failure& f, const std::string& text) { return f.text == text; }
    friend bool operator==(const Failure& f, std::string_view text) { return f.text == text; }
    friend bool operator==(const Failure& f, const char* text) { return f.text == text; }
    friend std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.text; }
};

// A failure of a kind with its one text.
inline std::unexpected<Failure> refuse(FailureKind kind) {
    return std::unexpected(Failure(kind, std::string(failure_kind_name(kind).text)));
}

}  // namespace jorv::core
