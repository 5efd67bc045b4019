#pragma once
// A failed internal check: the program cannot go on. The process-wide failure hook (set by the program)
// records it with its place in the sources, then the program aborts.
#include <source_location>
#include <string_view>

namespace jorv::common {

using PanicHook = void (*)(std::string_view message, const std::source_location& where);

// Replaces the hook; none leaves only the abort.
void set_panic_hook(PanicHook hook);

// A failed check's message is a text of the program's own, fixed when it is built, so that the record of
// the failure never carries the user's file names or addresses.
struct FixedText {
    consteval FixedText(const char* literal) : text(literal) {}
    std::string_view text;
};

[[noreturn]] void panic(FixedText message,
                        const std::source_location& where = std::source_location::current());

}  // namespace jorv::common

#define JORV_PANIC(message) ::jorv::common::panic((message), std::source_location::current())
