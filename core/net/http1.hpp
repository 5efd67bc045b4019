#pragma once
// HTTP/1.1 message framing without any I/O: the request head, the response head parser and the body
// framing rules, and a chunked-coding decoder. Used where a connection is driven by hand (FTP through
// an HTTP proxy, fetching proxy auto-config scripts over http), and the reader of request heads that the
// program's own loopback servers (the player's, the test bridge's) share.
//
// The rules are those of the libcurl client that serves every other request, so an answer reads the
// same whichever way it came: a status line "HTTP/1.x" SP three digits (SP reason); a field line
// without ":" or with a name that is not a token makes the head unreadable; a bare LF may end a line;
// the bytes after a chunk's data must be a line end; the zero-size chunk completes the payload.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::core::http1 {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "METHOD target HTTP/1.1", the fields in the given order, and the blank line; a field that a head cannot
// carry (a name that is no token, a value with a line break) is left out.
std::string request_head(std::string_view method, std::string_view target, const Fields& fields);

// Where the head of a response ends in `buffer` (just past the blank line), or none while incomplete.
std::optional<std::size_t> head_end(std::string_view buffer);

struct ResponseHead {
    int status = 0;
    std::string reason;
    Fields fields;  // names as sent, values trimmed; folded lines joined with a space
    // The first value of a field, the name compared without case.
    std::optional<std::string_view> field(std::string_view name) const;
};

// Reads a response head (status line and fields up to the blank line). Errors are short English texts.
std::expected<ResponseHead, std::string> parse_response_head(std::string_view text);

// A request head as the program's own servers read it, up to its blank line. Lines end with CRLF.
struct RequestHead {
    std::string method;
    std::string target;   // between the request line's first and last space
    std::string version;  // after the last space; empty when the line has only one
    Fields fields;        // names lower-cased, values trimmed of spaces and tabs; lines without ":" skipped
    // A field line that HTTP/1.1 has a server refuse with 400 (white space in or after a field's name, a
    // line folded onto the one before): the peers on the way may each read it another way.
    bool malformed = false;
    // The first value of a field by its lower-case name.
    std::optional<std::string_view> field(std::string_view name) const;
};
RequestHead parse_request_head(std::string_view text);

// How the body of a response is delimited (RFC 9112 section 6.3).
struct Framing {
    enum class Kind { None, Length, Chunked, UntilClose };
    Kind kind = Kind::UntilClose;
    std::uint64_t length = 0;  // for Length
};
std::expected<Framing, std::string> body_framing(const ResponseHead& head, bool head_request = false);

// Decodes the chunked transfer coding piece by piece, without copying: each step consumes some input
// and may point at payload inside it.
class ChunkDecoder {
  public:
    struct Step {
        std::size_t consumed = 0;  // 0: more input is needed (or done())
        std::string_view data;     // payload inside the input, possibly empty
    };
    std::expected<Step, std::string> next(std::string_view input);
    bool done() const { return state_ == State::Done; }
    // The zero-size chunk has arrived: the payload is whole, only trailer lines may still follow. A
    // connection that closes now has delivered a complete message.
    bool complete() const { return state_ == State::Trailer || state_ == State::Done; }

  private:
    enum class State { Size, Data, DataEnd, Trailer, Done };
    State state_ = State::Size;
    std::uint64_t left_ = 0;
};

}  // namespace jorv::core::http1
