#pragma once
// HTTP/1.1 messages without any I/O: the request head, the one reader of answers (the final head within
// its bounds, the body's framing, the body by that framing) and its faults, and the reader of request
// heads that the program's own loopback servers (the player's, the test bridge's) share. Every answer
// read off a socket by hand goes through it: the reactor's own connections, FTP through an HTTP proxy,
// and the plain fetch of proxy auto-config scripts.
//
// The rules are those of the libcurl client that serves every other request, so an answer reads the
// same whichever way it came: a status line "HTTP/1.x" SP three digits (SP reason); a field line
// without ":", with a name that is not a token, or with a bare CR or a NUL makes the head unreadable; a
// bare LF may end a line; interim 1xx heads but a 101 are passed over; the bytes after a chunk's data
// must be a line end; the zero-size chunk completes the payload. Where libcurl takes more (lengths that
// disagree, a transfer coding other than one final chunked), the reader refuses, on libcurl's path too.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jorv::core::http1 {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What makes an answer unreadable.
enum class Fault {
    Incomplete,         // the head has no blank line
    NotHttp,            // the answer does not begin "HTTP/"
    StatusLine,         // an "HTTP/" status line that is not "HTTP/1.x" SP three digits
    Field,              // a field line without ":", whose name is not a token, or with a CR or NUL in it
    Length,             // a Content-Length that is not a number
    ConflictingLength,  // Content-Lengths that disagree
    Coding,             // a transfer coding other than one final chunked
    HeadTooLong,        // a line of the head, or the head while its end has not come, past its bound
    ChunkEnd,           // a chunk's data not followed by a line end
    ChunkSize,          // a chunk size that is not hexadecimal
    ChunkLine,          // a chunk-size or trailer line past `chunk_line_most`
};
// A fault's short English text; the callers put their own words before it.
std::string_view text(Fault f);
std::string operator+(std::string_view words, Fault f);
std::ostream& operator<<(std::ostream& out, Fault f);

// The bounds of what a peer can make us hold before a line or a head ends, in one place.
struct HeadBounds {
    std::size_t line_most;   // a line of the head
    std::size_t whole_most;  // the head while its blank line has not come
};
// libcurl's bound on a line of a head, and ours on the whole head, which libcurl has not: the reactor's own
// connections take what libcurl takes.
inline constexpr HeadBounds libcurl_head{100 * 1024, 4 * 1024 * 1024};
// An HTTP proxy's answer to an ftp:// request.
inline constexpr HeadBounds ftp_proxy_head{SIZE_MAX, 64 * 1024};
// An answer read whole up to its close, bounded by what was read.
inline constexpr HeadBounds whole_answer{SIZE_MAX, SIZE_MAX};
// A chunk-size or trailer line: a longer one (a long extension) is refused.
inline constexpr std::size_t chunk_line_most = 4096;

// "METHOD target HTTP/1.1", the fields in the given order, and the blank line; a field that a head cannot
// carry (a name that is no token, a value with a line break) is left out. None for a method that is no
// token or a target that is empty or holds a space or a control character: the line would say more.
std::optional<std::string> request_head(std::string_view method, std::string_view target,
                                        const Fields& fields);

// "HTTP/1.1 status reason" (the status's standard phrase), the fields in the given order, and the blank line:
// the head of every answer the program's own servers write (the test bridge, its event streams, the player).
// A field that a head cannot carry is left out, as above.
std::string response_head(unsigned status, const Fields& fields);

// Where the head of a response ends in `buffer` (just past the blank line), or none while incomplete.
std::optional<std::size_t> head_end(std::string_view buffer);

struct ResponseHead {
    int status = 0;
    std::string reason;
    Fields fields;  // names as sent, values trimmed; folded lines joined with a space
    // The first value of a field, the name compared without case.
    std::optional<std::string_view> field(std::string_view name) const;
};

// Reads a response head (status line and fields up to the blank line).
std::expected<ResponseHead, Fault> parse_response_head(std::string_view text);

// The final head of an answer, once it has arrived at the start of `buffer`: the interim heads before it
// are erased from the buffer, the final one's bytes (`size` of them) are left for the caller. None while
// its end has not come within the bounds. On a fault the buffer starts with the head that has it.
struct FinalHead {
    ResponseHead head;
    std::size_t size = 0;
};
std::expected<std::optional<FinalHead>, Fault> final_head(std::string& buffer, const HeadBounds& bounds);

// A request head as the program's own servers read it, up to its blank line. Lines end with CRLF.
struct RequestHead {
    std::string method;
    std::string target;   // between the request line's first and last space
    std::string version;  // after the last space; empty when the line has only one
    Fields fields;        // names lower-cased, values trimmed of spaces and tabs; lines without ":" skipped
    // A field line that HTTP/1.1 has a server refuse with 400 (white space in or after a field's name, a
    // line folded onto the one before, a bare CR or LF or a NUL): the peers on the way may each read it
    // another way.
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
std::expected<Framing, Fault> body_framing(const ResponseHead& head, bool head_request = false);
// The framing of a head another reader split into fields (libcurl's), its fields refused first as
// `parse_response_head` refuses them, so that an answer reads the same whichever reader took it.
std::expected<Framing, Fault> checked_framing(const ResponseHead& head, bool head_request = false);

// Decodes the chunked transfer coding piece by piece, without copying: each step consumes some input
// and may point at payload inside it.
class ChunkDecoder {
  public:
    struct Step {
        std::size_t consumed = 0;  // 0: more input is needed (or done())
        std::string_view data;     // payload inside the input, possibly empty
    };
    std::expected<Step, Fault> next(std::string_view input);
    bool done() const { return state_ == State::Done; }
    // The zero-size chunk has arrived: the payload is whole, only trailer lines may still follow. A
    // connection that closes now has delivered a complete message.
    bool complete() const { return state_ == State::Trailer || state_ == State::Done; }

  private:
    enum class State { Size, Data, DataEnd, Trailer, Done };
    State state_ = State::Size;
    std::uint64_t left_ = 0;
};

// Reads a body by its framing, piece by piece, without copying: each step takes what of the input belongs
// to the body and points at the payload inside it.
class BodyReader {
  public:
    using Step = ChunkDecoder::Step;
    BodyReader() = default;
    explicit BodyReader(Framing framing) : framing_(framing), left_(framing.length) {}

    // consumed 0: more input is needed, or all of the body has been read.
    std::expected<Step, Fault> next(std::string_view input);
    // Bytes of a body with a length that were taken off the connection past the reader (spliced).
    void passed(std::uint64_t n) { left_ -= framing_.kind == Framing::Kind::Length ? n : 0; }

    Framing::Kind kind() const { return framing_.kind; }
    // What is left of a body with a length.
    std::uint64_t remaining() const { return left_; }
    // At most `most`, and no more than is left of a body with a length.
    std::size_t want(std::size_t most) const;
    // All of the body has been read, trailer lines and all.
    bool done() const;
    // Its payload is whole: a connection that closes now has delivered a complete message.
    bool complete() const;
    // A close now ends the body as its framing has it (a body that ends with its connection too).
    bool ends_at_close() const { return framing_.kind == Framing::Kind::UntilClose || complete(); }

  private:
    Framing framing_{Framing::Kind::None, 0};
    std::uint64_t left_ = 0;
    ChunkDecoder chunks_;
};

}  // namespace jorv::core::http1
