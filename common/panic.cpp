/*
 * Holds one process-wide hook in an atomic that any thread may replace, and aborts even when the
 * hook returns.
 */
#include "common/panic.hpp"

#include <atomic>
#include <cstdlib>

namespace jorv::common {
namespace {

std::atomic<PanicHook> g_hook{nullptr};

}  // namespace

void set_panic_hook(PanicHook hook) {
    g_hook.store(hook);
}

void panic(FixedText message, const std::source_location& where) {
    if (auto hook = g_hook.load()) hook(message.text, where);
    std::abort();
}

}  // namespace jorv::common
