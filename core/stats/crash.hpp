#pragma once
// Crash records: a failure of the program turned into a small record without personal data, kept as a
// file in the data folder's `crashes` folder until the report task sends it (at most 20 at a time).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace jorv::core {

struct Crash {
    std::string kind = "panic";
    std::string message;
    std::string location;
    std::string thread;
    std::int64_t at = 0;  // seconds since the epoch
    bool operator==(const Crash&) const = default;
};

// One record file: the version that failed and its failure.
struct PendingCrash {
    std::string app;
    Crash crash;
    bool operator==(const PendingCrash&) const = default;
};

namespace crash {

inline constexpr std::size_t kMaxRecords = 20;

struct SourceLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// What the failure hook knows of a failure.
struct Failure {
    std::optional<std::string> message;  // none when the failure carried no text
    std::optional<SourceLocation> location;
};

// Writes a record for a failure of the calling thread, unless the statistics are blocked or off.
// Never fails: a record that cannot be made is missing.
void record_panic(const std::filesystem::path& app_dir, std::string_view version, const Failure& failure);

PendingCrash crash_from_panic(std::string_view message, const std::optional<SourceLocation>& location,
                              const std::optional<std::string>& thread, std::string_view version,
                              std::int64_t at);
bool write_pending(const std::filesystem::path& dir, const PendingCrash& pending);
// The record files, oldest first.
std::vector<std::filesystem::path> pending(const std::filesystem::path& dir);
std::optional<PendingCrash> read_pending(const std::filesystem::path& path);
void clear(const std::filesystem::path& dir);

// The message recorded for an exception: its type and, for a system error, the text of its code. Never
// its what(), which may carry file names and addresses in any form.
std::string exception_message(std::exception_ptr failure);

// Addresses, e-mail addresses, paths, network addresses, host names and secrets taken out of a text;
// references to the program's own sources kept.
std::string redact(std::string_view text);
// True when redaction leaves the text as it is and it holds no mark of something taken out: the text
// named nothing of the user's. A record's texts pass this when written and again before they are sent.
bool is_safe_text(std::string_view text);
// A source path from the program's tree on ("core/manager/runs.cpp"); any other absolute path "<path>/name".
std::string normalize_file(std::string_view path);
// The first (keep_start) or last n characters, with "…" in place of what was cut.
std::string cut_chars(std::string_view text, std::size_t n, bool keep_start);

// For a fatal signal: everything a record needs is prepared here, so that the signal handler makes
// async-signal-safe calls only.
void prepare_signal_record(const std::filesystem::path& app_dir, std::string_view version);
// In a signal handler: writes the record "fatal signal {name}" when one was prepared.
void record_signal(const char* signal_name) noexcept;

}  // namespace crash
}  // namespace jorv::core

template <>
struct jorv::common::json::Record<jorv::core::Crash> {
    static constexpr std::string_view name = "Crash";
    static constexpr auto fields = Fields{
        jorv::common::json::field("kind", &jorv::core::Crash::kind),
        jorv::common::json::field("message", &jorv::core::Crash::message),
        jorv::common::json::field("location", &jorv::core::Crash::location),
        jorv::common::json::field("thread", &jorv::core::Crash::thread),
        jorv::common::json::field("at", &jorv::core::Crash::at),
    };
};

template <>
struct jorv::common::json::Record<jorv::core::PendingCrash> {
    static constexpr std::string_view name = "PendingCrash";
    static constexpr bool has_default = false;
    static constexpr auto fields = Fields{
        jorv::common::json::field("app", &jorv::core::PendingCrash::app),
        jorv::common::json::field("crash", &jorv::core::PendingCrash::crash),
    };
};
