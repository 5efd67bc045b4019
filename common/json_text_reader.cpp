/*
 * Reads typed values straight from JSON text with one forward cursor, p_. A typed read peeks at
 * the next byte to learn the kind, then consumes the value. Containers are walked in steps: a
 * begin call, then next_key() or next_element() until End, with exactly one value read or skipped
 * after each Item. first_ holds one entry per open container and depth_ limits their nesting. The
 * first failure is kept in err_ with the place of p_, and callers must stop on false or
 * Step::Error. finish() comes last and refuses leftover text.
 */
#include "common/json_text_reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace jorv::common::json {

namespace {

// The highest value depth_ may reach. It also bounds the stack, since skip() and free_value() call
// themselves once per level.
constexpr int kMaxDepth = 128;

// Digits of a JSON integer to a magnitude; false on overflow.
bool magnitude(std::string_view digits, std::uint64_t& out) {
    // from_chars leaves `out` unwritten on overflow, so callers may use it only after true.
    // 18446744073709551615 still fits; one more does not.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return r.ec == std::errc{} && r.ptr == digits.data() + digits.size();
}

// Whether any of the eight bytes ends a plain run of a string: a quote, a backslash, a control character or
// a byte of a multi-byte sequence. Most of a stored list is string text: it is passed over a word at a time.
bool ends_run(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Subtracting one from a zero byte borrows and sets its high bit, and `~x` drops bytes whose
    // high bit was already set. XOR with a repeated character turns each match into such a zero
    // byte. The 0x20 term works alike: 0x1f - 0x20 gives 0xff and is flagged, 0x20 gives 0 and is
    // not. A borrow can wrongly flag a neighbour of a real match, so the result says whether there
    // is a match, not where.
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word) |
             word) &
            highs) != 0;
}

// The end of the plain run of string text from `p`: the first byte that is not printable ASCII or is a quote
// or a backslash, or `end`.
const char* plain_run_end(const char* p, const char* end) {
    for (std::uint64_t word; end - p >= 8; p += 8) {
        // memcpy reads the word without needing `p` to be aligned. Byte order does not matter,
        // because the word only answers yes or no.
        std::memcpy(&word, p, 8);
        if (ends_run(word)) break;
    }
    // Finds the exact byte inside the word that stopped the loop above, and handles the last bytes
    // when fewer than eight are left.
    while (p != end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

}  // namespace

// Returns false in every case, so a caller can write `return fail(...)`. The place is taken from
// p_, which must already stand where the error should point.
bool TextReader::fail(std::string problem, std::string detail) {
    if (err_.failed) return false;  // keep the first, innermost error
    err_.failed = true;
    // This copy of `problem` has to come before the move on the next line, which empties it.
    err_.detail = detail.empty() ? problem : std::move(detail);
    err_.problem = std::move(problem);
    int line = 1, col = 1;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
        if (*q == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    err_.line = line;
    err_.column = col;
    return false;
}

bool TextReader::type_error(Kind found_kind, std::string_view expected) {
    std::string problem =
        "invalid type: " + std::string(detail::kind_name(found_kind)) + ", expected " + std::string(expected);
    // Checked before found() is called, so no value is read again for an error that would be
    // dropped.
    if (err_.failed) return false;
    return fail(std::move(problem), "invalid type: " + found() + ", expected " + std::string(expected));
}

// Describes the value at the cursor by really reading it, then puts p_ and err_ back. A string
// that turns out to be broken therefore leaves no error of its own and is described as plain
// "value". Containers are named without being entered, so depth_ and first_ stay untouched.
std::string TextReader::found() {
    Kind k;
    const char* at = p_;
    ErrorState saved = err_;
    std::string out = "value";
    if (peek(k)) {
        switch (k) {
            case Kind::Null:
                out = "null";
                break;
            case Kind::Bool:
                out = *p_ == 't' ? "boolean `true`" : "boolean `false`";
                break;
            case Kind::Array:
                out = "sequence";
                break;
            case Kind::Object:
                out = "map";
                break;
            case Kind::String: {
                std::string text;
                if (read_string_raw(&text)) out = "string " + detail::quote_text(text);
                break;
            }
            case Kind::Number: {
                bool negative, integral;
                std::string_view digits, lexeme;
                if (!read_number(negative, integral, digits, lexeme)) break;
                std::uint64_t m;
                // An integer is named as one only when 64 bits hold it: up to 2^64 - 1 without a
                // sign, down to -2^63 with one. -0 and anything larger are described as floating
                // point, the same split free_value() makes.
                if (integral && magnitude(digits, m) &&
                    (!negative ||
                     (m != 0 &&
                      m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1))) {
                    out = "integer `" + std::string(lexeme) + "`";
                } else {
                    double d = 0;
                    std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
                    out = detail::found_float(d);
                }
                break;
            }
        }
    }
    p_ = at;
    err_ = std::move(saved);
    return out;
}

void TextReader::ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
}

// Skips white space and leaves p_ on the first byte of the value, which alone decides the kind.
// The rest is not checked yet: "txyz" peeks as Bool and fails later in expect_literal().
bool TextReader::peek(Kind& kind) {
    ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
        case 'n':
            kind = Kind::Null;
            return true;
        case 't':
        case 'f':
            kind = Kind::Bool;
            return true;
        case '"':
            kind = Kind::String;
            return true;
        case '[':
            kind = Kind::Array;
            return true;
        case '{':
            kind = Kind::Object;
            return true;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                kind = Kind::Number;
                return true;
            }
            return fail("expected value");
    }
}

bool TextReader::expect_literal(std::string_view lit) {
    // The length is compared first so that memcmp cannot read past the end. What follows the
    // literal is not looked at: in "nullx" the x is refused by the next step or by finish().
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0)
        return fail("expected ident");
    p_ += lit.size();
    return true;
}

bool TextReader::null() {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Null) return type_error(k, "null");
    return expect_literal("null");
}

bool TextReader::boolean(bool& out) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Bool) return type_error(k, "a boolean");
    out = *p_ == 't';
    return expect_literal(out ? "true" : "false");
}

// Expects p_ on a minus or a digit, as peek() leaves it. Both views point into the input:
// "-12.5e3" gives digits "12", lexeme "-12.5e3" and integral false. Any fraction or exponent
// clears `integral`, so 1e2 is not an integer here.
bool TextReader::read_number(bool& negative, bool& integral, std::string_view& digits,
                             std::string_view& lexeme) {
    const char* start = p_;
    negative = false;
    integral = true;
    if (*p_ == '-') {
        negative = true;
        ++p_;
    }
    const char* d = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    if (*p_ == '0') {
        ++p_;
        // JSON allows no leading zeros: "0" and "0.5" pass, "01" is refused.
        if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else {
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    digits = std::string_view(d, static_cast<std::size_t>(p_ - d));
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    lexeme = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
}

// Reads any integer that 64 bits can hold, signed or unsigned, and leaves the narrower range to
// the caller. On success number_start_ and number_text_ remember the number, so that a later range
// error can still point at it and quote it.
bool TextReader::integer_lexeme(bool& negative, std::uint64_t& magnitude_out, bool& fits,
                                std::string_view expected) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Number) return type_error(k, expected);
    const char* at = p_;
    bool integral;
    std::string_view digits, lexeme;
    if (!read_number(negative, integral, digits, lexeme)) return false;
    // `magnitude_out` is set only when `fits` is true, which is why the test below looks at `fits`
    // first.
    fits = integral && magnitude(digits, magnitude_out);
    constexpr auto lowest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    // "-0" is the floating-point -0.0, as parse_free holds it, so both readers refuse it alike.
    if (!fits || (negative && (magnitude_out > lowest || magnitude_out == 0))) {
        // Past every integer width the number is a floating-point one, as parsed values hold it.
        double d = 0;
        std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
        p_ = at;  // errors point at the start of the number
        return fail(std::string(integral ? "invalid value: number out of range"
                                         : "invalid type: floating point number") +
                        ", expected " + std::string(expected),
                    "invalid type: " + detail::found_float(d) + ", expected " + std::string(expected));
    }
    number_start_ = at;
    number_text_ = lexeme;
    return true;
}

bool TextReader::out_of_range(std::string_view expected) {
    // p_ is already past the number, and fail() takes its place from p_, so it goes back to the
    // first character.
    p_ = number_start_;
    return fail("invalid value: number out of range, expected " + std::string(expected),
                detail::invalid_value(number_text_, expected));
}

bool TextReader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    bool negative, fits;
    std::uint64_t m;
    if (!integer_lexeme(negative, m, fits, expected)) return false;
    if (negative) {
        p_ = number_start_;
        return fail("invalid value: negative number, expected " + std::string(expected),
                    detail::invalid_value(number_text_, expected));
    }
    // With a max of 255, the text 256 passes integer_lexeme() and is refused here. `out` is
    // written only on success.
    if (!fits || m > max) return out_of_range(expected);
    out = m;
    return true;
}

bool TextReader::signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max,
                                std::string_view expected) {
    bool negative, fits;
    std::uint64_t m;
    if (!integer_lexeme(negative, m, fits, expected)) return false;
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus and
    // refused without one.
    if (!fits || m > top + (negative ? 1 : 0)) return out_of_range(expected);
    // Negating in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5, which
    // converts to -5, and 2^63 converts to the lowest int64.
    std::int64_t v = negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
    if (v < min || v > max) return out_of_range(expected);
    out = v;
    return true;
}

// Expects p_ on the opening quote and ends just past the closing one. A null `out` checks the
// string without storing it, as skip() needs. After a failure `out` may hold the part read so far.
bool TextReader::read_string_raw(std::string* out) {
    ++p_;  // opening quote
    if (out) out->clear();
    for (;;) {
        const char* run = p_;
        p_ = plain_run_end(p_, end_);
        if (out) out->append(run, p_);
        if (p_ == end_) return fail("EOF while parsing a string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            // A length of 0 means that no valid sequence starts here. That is an error unless
            // escaped_ is set.
            auto n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
            if (n == 0 && !escaped_) return fail("invalid UTF-8 in string");
            if (n == 0) n = 1;  // a byte written raw by an older version: kept as it is
            if (out) out->append(p_, n);
            p_ += n;
            continue;
        }
        // An escape.
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        char e = *p_++;
        char simple = 0;
        switch (e) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                break;
            default:
                // Steps back so that the error points at the unknown escape letter, not behind it.
                --p_;
                return fail("invalid escape");
        }
        if (simple) {
            if (out) *out += simple;
            continue;
        }
        // Moves p_ past the four digits only when all of them are valid.
        auto read4 = [&](std::uint32_t& v) {
            if (end_ - p_ < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
                int h = text::hex_value(static_cast<unsigned char>(p_[i]));
                if (h < 0) return false;
                v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            p_ += 4;
            return true;
        };
        std::uint32_t cp;
        if (!read4(cp)) return fail("invalid escape");
        if (escaped_ && cp >= 0xDC80 && cp <= 0xDCFF) {
            if (out) *out += static_cast<char>(cp & 0xFF);
            continue;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail("lone leading surrogate in hex escape");
            p_ += 2;
            if (!read4(lo)) return fail("invalid escape");
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) utf8::append(*out, cp);
    }
}

// Integers are accepted as well, so 3 reads as 3.0. A number too large for a double, such as
// 1e400, is an error and not infinity.
bool TextReader::number(double& out) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Number) return type_error(k, "f64");
    bool negative, integral;
    std::string_view digits, lexeme;
    if (!read_number(negative, integral, digits, lexeme)) return false;
    auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), out);
    if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
    return true;
}

bool TextReader::string(std::string& out) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::String) return type_error(k, "a string");
    return read_string_raw(&out);
}

bool TextReader::enter() {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
}

// The kind is checked before enter(), so a value of the wrong type does not count as a level. The
// entry pushed on first_ belongs to this container until its closing bracket pops it.
bool TextReader::open(Kind kind, std::string_view expected) {
    Kind k;
    if (!peek(k)) return false;
    if (k != kind) return type_error(k, expected);
    if (!enter()) return false;
    ++p_;
    first_.push_back(true);
    return true;
}

bool TextReader::begin_object() {
    return open(Kind::Object, "a map");
}

// On Item, p_ stands just past the colon and the caller must consume the value before the next
// call. An inner container has to be read to its end first, because first_.back() always belongs
// to the innermost open one.
Step TextReader::next_key(std::string& key) {
    ws();
    // fail() gives a bool, so the comma operator drops it and returns Step::Error instead.
    if (p_ == end_) return fail("EOF while parsing an object"), Step::Error;
    if (first_.back()) {
        if (*p_ == '}') {
            ++p_;
            first_.pop_back();
            leave();
            return Step::End;
        }
        first_.back() = false;
    } else if (*p_ == ',') {
        ++p_;
        ws();
        // After a comma a key must follow. Without this test `{"a":1,}` would still fail, but with
        // the less helpful text about keys.
        if (p_ != end_ && *p_ == '}') return fail("trailing comma"), Step::Error;
    } else if (*p_ == '}') {
        ++p_;
        first_.pop_back();
        leave();
        return Step::End;
    } else {
        return fail("expected `,` or `}`"), Step::Error;
    }
    if (p_ == end_) return fail("EOF while parsing an object"), Step::Error;
    if (*p_ != '"') return fail("key must be a string"), Step::Error;
    if (!read_string_raw(&key)) return Step::Error;
    ws();
    if (p_ == end_ || *p_ != ':') return fail("expected `:`"), Step::Error;
    ++p_;
    return Step::Item;
}

bool TextReader::begin_array() {
    return open(Kind::Array, "a sequence");
}

Step TextReader::next_element() {
    ws();
    if (p_ == end_) return fail("EOF while parsing a list"), Step::Error;
    // Covers both the empty list and the end after an element. A bracket straight after a comma
    // never gets here, as the test further down catches it.
    if (*p_ == ']') {
        ++p_;
        first_.pop_back();
        leave();
        return Step::End;
    }
    if (first_.back()) {
        first_.back() = false;
        return Step::Item;
    }
    if (*p_ != ',') return fail("expected `,` or `]`"), Step::Error;
    ++p_;
    ws();
    if (p_ != end_ && *p_ == ']') return fail("trailing comma"), Step::Error;
    // Item only promises that a value is due. In `[1,` the following read finds the end of the
    // text and reports it.
    return Step::Item;
}

// Checks syntax as strictly as a real read but not the size of numbers: 1e400 can be skipped
// although number() refuses it.
bool TextReader::skip() {
    Kind k;
    if (!peek(k)) return false;
    switch (k) {
        case Kind::Null:
            return expect_literal("null");
        case Kind::Bool:
            return expect_literal(*p_ == 't' ? "true" : "false");
        case Kind::Number: {
            bool n, i;
            std::string_view d, l;
            return read_number(n, i, d, l);
        }
        case Kind::String:
            return read_string_raw(nullptr);
        case Kind::Array: {
            if (!begin_array()) return false;
            for (;;) {
                Step s = next_element();
                if (s == Step::Error) return false;
                if (s == Step::End) return true;
                if (!skip()) return false;
            }
        }
        case Kind::Object: {
            if (!begin_object()) return false;
            std::string key;
            for (;;) {
                Step s = next_key(key);
                if (s == Step::Error) return false;
                if (s == Step::End) return true;
                if (!skip()) return false;
            }
        }
    }
    return false;
}

bool TextReader::free_value(nlohmann::json& out) {
    Kind k;
    if (!peek(k)) return false;
    switch (k) {
        case Kind::Null:
            out = nullptr;
            return expect_literal("null");
        case Kind::Bool: {
            bool b;
            if (!boolean(b)) return false;
            out = b;
            return true;
        }
        case Kind::Number: {
            bool negative, integral;
            std::string_view digits, lexeme;
            if (!read_number(negative, integral, digits, lexeme)) return false;
            std::uint64_t m;
            // "-0" stays a floating-point -0.0: reading it as the integer 0 would make an unsigned field
            // accept from a parsed value what it refuses from text.
            if (integral && magnitude(digits, m) && !(negative && m == 0)) {
                // Integers without a sign are stored as unsigned, negative ones down to -2^63 as
                // signed, and all others fall through to double. So 18446744073709551616 becomes a
                // floating-point value.
                if (!negative) {
                    out = m;
                    return true;
                }
                if (m <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    out = static_cast<std::int64_t>(0 - m);
                    return true;
                }
            }
            double d = 0;
            auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
            if (r.ec != std::errc{} && r.ec != std::errc::result_out_of_range) return fail("invalid number");
            if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
            out = d;
            return true;
        }
        case Kind::String: {
            std::string s;
            if (!read_string_raw(&s)) return false;
            out = std::move(s);
            return true;
        }
        case Kind::Array: {
            if (!begin_array()) return false;
            // Set before the first element, so that `[]` gives an empty array and not null.
            out = nlohmann::json::array();
            for (;;) {
                Step s = next_element();
                if (s == Step::Error) return false;
                if (s == Step::End) return true;
                nlohmann::json e;
                if (!free_value(e)) return false;
                out.push_back(std::move(e));
            }
        }
        case Kind::Object: {
            if (!begin_object()) return false;
            out = nlohmann::json::object();
            std::string key;
            for (;;) {
                Step s = next_key(key);
                if (s == Step::Error) return false;
                if (s == Step::End) return true;
                nlohmann::json e;
                if (!free_value(e)) return false;
                out[key] = std::move(e);  // a repeated key: the last one wins
            }
        }
    }
    return false;
}

bool TextReader::finish() {
    // An earlier failure stays the result. Otherwise only white space may follow the value, so `1
    // 2` is refused.
    if (err_.failed) return false;
    ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
}

std::expected<nlohmann::json, std::string> parse_free(std::string_view text) {
    TextReader in(text);
    nlohmann::json out;
    // finish() runs only after the value was read in full. On failure the partly filled value is
    // dropped and only the message is returned.
    if (!in.free_value(out) || !in.finish()) return std::unexpected(in.error().message());
    return out;
}

}  // namespace jorv::common::json
