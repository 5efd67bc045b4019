#pragma once
// A receiver that takes a body's bytes where the network thread holds them, so that they reach their
// destination (the part file, an output) without first being copied into a buffer of their own, and
// without a thread hand-off per piece.
#include <cstddef>
#include <span>

namespace jorv::core {

class BodySink {
  public:
    struct Taken {
        std::size_t bytes = 0;  // taken from the front of the data
        bool stop = false;      // offer nothing more until the consumer sends the body here again
        bool no_pipe = false;   // offer no pipe again: its bytes cannot reach the destination that way
        // With stop: the consumer reads nothing more of this body, so the rest may be dropped unread
        // rather than gathered for it; the consumer is only told to look at its sink again.
        bool rest_unwanted = false;
    };
    virtual ~BodySink() = default;
    // Called with the transfer locked (on the network thread, or on the consumer's when it sends bytes
    // that had gathered), only while the consumer holds none of the body's bytes unwritten. It takes no lock
    // that is held while a body is read or dropped. Whatever it does not take is handed to the consumer the
    // ordinary way, after what it took.
    virtual Taken take(std::span<const std::byte> data) noexcept = 0;
    // The same for `available` bytes that wait in the pipe `pipe_fd`, for a body that splices its socket
    // into a pipe: what is taken is read out of the pipe, what is not stays there, in order.
    virtual Taken take_spliced(int /*pipe_fd*/, std::size_t /*available*/) noexcept {
        return {0, true, true};
    }
    // Whether the consumer keeps its own account of what the sink took (its meters, its time limits): a
    // consumer waiting for the body is then woken only for what the sink did not take, not to hear of it.
    virtual bool keeps_account() const noexcept { return false; }
};

}  // namespace jorv::core
