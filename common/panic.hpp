#pragma once
// A failed internal check: the program cannot go on. The process-wide failure hook (set by the program)
// records it with its place in the sources, then the program aborts.
#include <source_location>
#include <string_view>

namespace jorv::common {

using PanicHook = void (*)(std::string_view message, const std::source_location& where);

// Replaces the hook; none leaves only the abort.
void set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

}  // namespace jorv::common

#define JORV_PANIC(message) ::jorv::common::panic((message), std::source_location::current())
