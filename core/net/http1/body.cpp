// Bodies: how a head frames its body, the chunked decoder, and the reader of a body by its framing.
#include <algorithm>
#include <charconv>

#include "common/text.hpp"
#include "core/net/http1.hpp"
#include "core/net/http1/text.hpp"

namespace jorv::core::http1 {

using common::text::iequals;

std::expected<Framing, Fault> body_framing(const ResponseHead& head, bool head_request) {
    if (head_request || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304)
        return Framing{Framing::Kind::None, 0};
    // Only chunked is ours to undo, once and last: other codings would be saved still coded.
    bool has_te = false, chunked = false;
    for (const auto& [n, v] : head.fields) {
        if (!iequals(n, "Transfer-Encoding")) continue;
        has_te = true;
        // `chunked` carries over from one field to the next, so two fields that each say "chunked"
        // are refused just like "chunked, chunked". "gzip, chunked" fails at its first item.
        for (std::string_view rest = v; !rest.empty();) {
            auto comma = rest.find(',');
            auto coding = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // Empty list items are passed over, so "chunked," still counts as one coding.
            if (coding.empty()) continue;
            if (chunked || !iequals(coding, "chunked")) return std::unexpected(Fault::Coding);
            chunked = true;
        }
    }
    // Reached with `chunked` false only when the fields listed no coding at all. Content-Length is
    // ignored here as well.
    if (has_te) return Framing{chunked ? Framing::Kind::Chunked : Framing::Kind::UntilClose, 0};
    std::optional<std::uint64_t> length;
    for (const auto& [n, v] : head.fields) {
        if (!iequals(n, "Content-Length")) continue;
        // A list of equal values is one length; different values make the message unreadable.
        std::string_view rest = v;
        // `length` outlives the loop, so values are compared across fields as well as within one:
        // "5, 5" gives 5 and "5, 6" is a conflict. A comma at the end is accepted, one at the
        // start leaves an empty item and is refused.
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            std::uint64_t value = 0;
            auto r = std::from_chars(item.data(), item.data() + item.size(), value);
            // The end pointer catches trailing characters as in "12a"; the error code catches no
            // digits and numbers past 64 bits.
            if (item.empty() || r.ec != std::errc{} || r.ptr != item.data() + item.size())
                return std::unexpected(Fault::Length);
            if (length && *length != value) return std::unexpected(Fault::ConflictingLength);
            length = value;
        }
    }
    if (length) return Framing{Framing::Kind::Length, *length};
    return Framing{Framing::Kind::UntilClose, 0};
}

// One bad field refuses the whole head, even a field that has no bearing on the framing.
std::expected<Framing, Fault> checked_framing(const ResponseHead& head, bool head_request) {
    for (const auto& [n, v] : head.fields)
        if (!token(n) || !plain_line(n) || !plain_line(v)) return std::unexpected(Fault::Field);
    return body_framing(head, head_request);
}

// An error leaves the state as it was, and a step with `consumed` 0 before Done asks for the same
// bytes again with more after them.
std::expected<ChunkDecoder::Step, Fault> ChunkDecoder::next(std::string_view input) {
    switch (state_) {
        case State::Done:
            return Step{};
        case State::Data: {
            // The minimum is taken in 64 bits before the cast, so a chunk larger than size_t can
            // hold is not cut to a wrong length.
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size()));
            left_ -= n;
            if (left_ == 0) state_ = State::DataEnd;
            return Step{n, input.substr(0, n)};
        }
        case State::DataEnd: {
            if (input.empty()) return Step{};
            if (input[0] == '\n') {
                state_ = State::Size;
                return Step{1, {}};
            }
            if (input[0] != '\r') return std::unexpected(Fault::ChunkEnd);
            // The LF may come with the next read; the CR stays unconsumed until then.
            if (input.size() < 2) return Step{};
            if (input[1] != '\n') return std::unexpected(Fault::ChunkEnd);
            state_ = State::Size;
            return Step{2, {}};
        }
        case State::Size:
        case State::Trailer: {
            auto eol = input.find('\n');
            if (eol == std::string_view::npos) {
                if (input.size() > chunk_line_most) return std::unexpected(Fault::ChunkLine);
                return Step{};
            }
            // The same bound for a line that arrived whole, so the outcome does not depend on how
            // the input was split. The count includes the CR but not the LF.
            if (eol > chunk_line_most) return std::unexpected(Fault::ChunkLine);
            auto line = input.substr(0, eol);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (state_ == State::Trailer) {
                if (line.empty()) state_ = State::Done;
                return Step{eol + 1, {}};
            }
            // A chunk extension is cut off at the semicolon: "1a;x=y" leaves "1a", a chunk of 26
            // bytes.
            auto digits = trim(line.substr(0, line.find(';')));
            std::uint64_t size = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
            if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
                return std::unexpected(Fault::ChunkSize);
            left_ = size;
            // A zero size goes straight to the trailer, so Data is entered only with bytes left to
            // read.
            state_ = size == 0 ? State::Trailer : State::Data;
            return Step{eol + 1, {}};
        }
    }
    return Step{};
}

std::expected<BodyReader::Step, Fault> BodyReader::next(std::string_view input) {
    switch (framing_.kind) {
        case Framing::Kind::None:
            return Step{};
        case Framing::Kind::Length: {
            // want() caps n at `left_`, so the subtraction cannot wrap, and bytes past the body
            // stay unconsumed for the caller.
            auto n = want(input.size());
            left_ -= n;
            return Step{n, input.substr(0, n)};
        }
        case Framing::Kind::Chunked:
            return chunks_.next(input);
        case Framing::Kind::UntilClose:
            return Step{input.size(), input};
    }
    return Step{};
}

// Only a body with a length sets a cap; for the other kinds the caller's own limit comes back
// unchanged.
std::size_t BodyReader::want(std::size_t most) const {
    if (framing_.kind != Framing::Kind::Length) return most;
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, left_));
}

bool BodyReader::done() const {
    switch (framing_.kind) {
        case Framing::Kind::None:
            return true;
        // A length of 0 is done at once, before next() is ever called.
        case Framing::Kind::Length:
            return left_ == 0;
        case Framing::Kind::Chunked:
            return chunks_.done();
        case Framing::Kind::UntilClose:
            // Only the close of the connection ends such a body, and the reader does not see it;
            // ends_at_close() covers this case.
            return false;
    }
    return false;
}

// The two answers differ only for a chunked body: after the zero-size chunk it is complete, but
// not done until the empty line after the trailer has been read.
bool BodyReader::complete() const {
    return framing_.kind == Framing::Kind::Chunked ? chunks_.complete() : done();
}

}  // namespace jorv::core::http1
