#pragma once
// The texts the engine shows the user (connection states, log lines, retry reasons), each by its key:
// the English text with a {name} for each value. The pages translate a text by its key through the same
// tables as their own words, so every key must be in kKeys, and every key in kKeys in every table
// (tests/core/texts_test.cpp, frontend/scripts/i18n-keys.mjs).
#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_record.hpp"
#include "core/failure.hpp"

namespace jorv::core {

namespace texts {

// clang-format off
inline constexpr auto kKeys = std::to_array<std::string_view>({
    // Log lines
    "Connecting...",
    "Connected. Size: {size} bytes, resume supported",
    "Connected. Size: {size} bytes, resume not supported",
    "Connected. Size: unknown, resume supported",
    "Connected. Size: unknown, resume not supported",
    "{error} \u2014 retry {attempt} in {seconds} s",
    "Connection {n}: {error} \u2014 retry {attempt} in {seconds} s",
    "Connection {n}: {error} \u2014 retry {attempt}",
    "Connection {n} stopped: {error}",
    "The server refused another connection ({error}); continuing with {n}",
    "Resuming: {done} of {total} bytes already downloaded",
    "Cannot flush the file to disk, progress not saved: {error}",
    "Download finished: {size} bytes",
    "Paused",
    "Error: {error}",
    "Failed: {error}",
    "Removed the partial file, since this download cannot be resumed",
    // ... and a stream's pieces
    "Segment {number} failed: {error} \u2014 retrying in {seconds} s ({attempt}/{max})",
    "Segment {number} failed: {error}",
    "Segment {number} failed: {error} (giving up after {attempts} attempts)",
    // A connection's state
    "Completed",
    "Waiting",
    // ... and a stored connection's, when no run holds the download
    "Complete",
    "Stopped",
    "Receiving data...",
    "Waiting {seconds} s for the server",
    "Server refused a ranged request",
    "Connection closed early, reconnecting",
    "Retrying ({attempt} of {max}) in {seconds} s: {reason}",
    // Reasons: the first sentence of a transfer error, which the technical detail follows
    "{reason}: {detail}",
    "Could not connect to the server",
    "the server did not answer (timeout)",
    "connection timed out (no data received)",
    "the server closed the connection early",
    // A failure's kind, as core/failure.hpp's kFailureKinds words it
    "Jorv is paused: work is in progress",
    "Page not found (HTTP {code})",
    "The server refused access (HTTP {code})",
    "The server asks for a user name and password (HTTP {code})",
    "The server had an error (HTTP {code})",
    "The server answered with an error (HTTP {code})",
    "Could not find the server {host}",
    "The server did not answer in time",
    "The server's certificate is not trusted",
    "Could not set up a secure connection to the server",
    "The server redirected too many times",
    "The file was not found on the server",
    "The server refused the user name or password",
    "{path} does not exist",
    "Not enough space on the disk: {needed} MB needed, {free} MB free",
    "The disk is full",
    "No permission to write to the folder",
    "The file changed on the server",
    "The server does not allow resuming the download",
    "Cancelled",
});
// clang-format on

constexpr bool known(std::string_view key) {
    return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Every kind of failure is worded by a key of the table.
constexpr bool every_failure_kind_known() {
    for (const auto& k : kFailureKinds) {
        if (k.kind != FailureKind::Failed && !known(k.key)) return false;
    }
    return true;
}
static_assert(every_failure_kind_known(), "a failure kind whose sentence is missing from core/texts.hpp");

// A key of the table; a text missing from it does not compile.
struct Key {
    std::string_view text;
    consteval Key(const char* s) : text(s) {  // NOLINT(google-explicit-constructor): written as a literal
        if (!known(text)) throw "an engine text missing from core/texts.hpp";
    }
};

}  // namespace texts

// A text the engine shows: its key with the values it names. `args` are shown as they are (sizes,
// numbers, a server's own words); `texts` are keys themselves, translated in their turn. A key in `texts`
// may name values of its own: they are taken from the same maps (one level deep).
struct Text {
    std::string key;
    std::map<std::string, std::string> args;
    std::map<std::string, std::string> texts;

    bool operator==(const Text&) const = default;

    // The text in English: the key with each value in its place.
    std::string english() const;
    // The text in another language: each key put through `words` (its translation) before its values.
    using Words = std::function<std::string(std::string_view key)>;
    std::string in(const Words& words) const;
};

// One line of a download's log: time-stamped, and its text by key when the engine gave one.
struct LogLine {
    std::string line;
    std::optional<Text> text;

    bool operator==(const LogLine&) const = default;
};

using TextArgs = std::initializer_list<std::pair<const std::string, std::string>>;

// The text of a key with its values; an {error} is put as an error (put_error), so that a known sentence in
// it is translated too.
Text say(texts::Key key, TextArgs args = {});

// An error's text as a value of a text: the reason, translated, when the error starts with a known
// sentence ("Could not connect to the server: …"), else the error's own words.
void put_reason(Text& into, const std::string& name, std::string_view error);
// A failure as such a reason: its kind's sentence with the values it names, or put_reason of its words for a
// failure of no kind. The detail is left to the log, as put_reason leaves it.
void put_failure_reason(Text& into, const std::string& name, const Failure& failure);

// A failure as a value of a text: its kind's sentence with its values and its detail after it once, as
// failure_text words it; put_error of its words for a failure of no kind.
void put_failure(Text& into, const std::string& name, const Failure& failure);
// The text of a key whose {error} is `failure`, put as put_failure puts it.
Text say_failure(texts::Key key, const Failure& failure, TextArgs args = {});

// An error as a value of a text, translated as far as it is known: a known sentence, or one followed by
// its detail ("{reason}: {detail}", the detail as it is), else the error's own words.
void put_error(Text& into, const std::string& name, std::string_view error);

// A stored error's text by its key, when it starts with a known sentence; none for any other words.
std::optional<Text> error_text(std::string_view error);

// A failure's text by its key: its kind's sentence with its values, and its detail after it once; a failure
// of the kind Failed as error_text words its text.
std::optional<Text> failure_text(const Failure& failure);

}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::Text> {
    static constexpr std::string_view name = "Text";
    static constexpr auto fields = Fields{
        field("key", &jorv::core::Text::key),
        field("args", &jorv::core::Text::args),
        field("texts", &jorv::core::Text::texts),
    };
};
