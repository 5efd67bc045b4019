/*
 * Ties an alternate signal stack to a thread's lifetime through a thread-local object: its first
 * use maps and registers the memory, and thread exit undoes both.
 */
#include "common/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

namespace jorv::common {
namespace {

// Enough for the crash hook's handler, and for the sanitizers' own reports.
constexpr std::size_t kSize = 256 * 1024;

class SignalStack {
  public:
    SignalStack() {
        void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A failure here or below leaves base_ null, so the destructor has nothing to undo.
        if (p == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = p;
        ss.ss_size = kSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(p, kSize);
            return;
        }
        base_ = p;
    }
    // Disables the stack before unmapping it, or a late signal could run a handler on unmapped
    // memory.
    ~SignalStack() {
        if (!base_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base_, kSize);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

  private:
    void* base_ = nullptr;
};

}  // namespace

void use_signal_stack() {
    thread_local SignalStack stack;
    (void)stack;
}

}  // namespace jorv::common
