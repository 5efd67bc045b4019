// The URL parser's state machine and the URL record.

#include "common/url.hpp"

#include <charconv>
#include <cstring>

#include "common/url_detail.hpp"

namespace jorv::common::url {

using namespace detail;

namespace {

// Turns text, optionally resolved against a base, into a Url by running a state machine over the
// input. The states fill a per-thread Builder with encoded parts, taken from the input or copied
// from the base, until one of them finishes at the end of the input. Assembler::build then joins
// the parts into one string and records their offsets, and the Url getters cut views out of that
// string by those offsets. The scheme kind decides default ports, backslash handling and the
// origin, and is kept in the Url as a plain byte.
enum class Scheme : std::uint8_t { Other, Http, Https, Ws, Wss, Ftp, File };

// Matches lower case only; run lowers the scheme's letters before it gets here. The switch on
// length leaves at most two comparisons per input.
Scheme classify(std::string_view s) noexcept {
    switch (s.size()) {
        case 2:
            if (s == "ws") return Scheme::Ws;
            break;
        case 3:
            if (s == "wss") return Scheme::Wss;
            if (s == "ftp") return Scheme::Ftp;
            break;
        case 4:
            if (s == "http") return Scheme::Http;
            if (s == "file") return Scheme::File;
            break;
        case 5:
            if (s == "https") return Scheme::Https;
            break;
        default:
            break;
    }
    return Scheme::Other;
}

// Returns -1 for File and Other. A parsed port lies in 0..65535, so comparing it with -1 never
// matches and such schemes keep whatever port was written.
int default_port(Scheme s) noexcept {
    switch (s) {
        case Scheme::Http:
        case Scheme::Ws:
            return 80;
        case Scheme::Https:
        case Scheme::Wss:
            return 443;
        case Scheme::Ftp:
            return 21;
        default:
            return -1;
    }
}

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The URL under construction. One per thread, reused, so that parsing allocates little beyond the final
// serialisation.
struct Builder {
    // The input view may point into this string for the whole parse, so it must not change while
    // the loop runs; reset leaves it alone.
    std::string clean;  // the input without tabs and newlines, when it had any
    // Holds the scheme candidate, the file host and the current path segment in turn. Path appends
    // to it, so it must be empty on the way there, except when FileHost hands over a drive letter.
    std::string buffer;
    std::string scheme;
    Scheme kind = Scheme::Other;
    std::string username;
    std::string password;
    HostType host_type = HostType::None;
    std::string host;
    int port = -1;
    std::string path;  // "/a/b" for a path list, the text itself for an opaque path
    bool opaque = false;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    // A failed parse returns midway and leaves its parts behind, so each field used for the result
    // has to be cleared here before the next parse on the thread. A new field belongs in this list
    // too.
    void reset() {
        buffer.clear();
        scheme.clear();
        kind = Scheme::Other;
        username.clear();
        password.clear();
        host_type = HostType::None;
        host.clear();
        port = -1;
        path.clear();
        opaque = false;
        has_query = false;
        query.clear();
        has_fragment = false;
        fragment.clear();
    }

    // File counts as special, although it has no default port.
    bool special() const noexcept { return kind != Scheme::Other; }
};

bool is_scheme_char(unsigned char c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// A drive letter counts only as a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// An escaped dot is still a dot segment. Setting bit 0x20 turns 'E' (0x45) into 'e' (0x65), so
// "%2E" and "%2e" both match.
bool is_single_dot(std::string_view s) noexcept {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// The length picks the possible spellings: 2 for "..", 4 for ".%2e" or "%2e.", 6 for "%2e%2e".
bool is_double_dot(std::string_view s) noexcept {
    switch (s.size()) {
        case 2:
            return s == "..";
        case 4:
            return (s[0] == '.' && is_single_dot(s.substr(1))) ||
                   (s[3] == '.' && is_single_dot(s.substr(0, 3)));
        case 6:
            return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
        default:
            return false;
    }
}

// Expects a path that starts with "/". For "/C:/x" the next slash is at 3, so two characters from
// position 1 give "C:"; with no second slash the rest of the path is returned.
std::string_view first_segment(std::string_view path) noexcept {
    if (path.empty()) return {};
    const std::size_t next = path.find('/', 1);
    return path.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1);
}

// Drops the last segment: "/a/b" becomes "/a", "/a" becomes empty, and an empty path stays empty,
// so ".." cannot climb above the root.
void shorten_path(Builder& b) {
    // A file path that consists of the drive alone keeps it. In "/C:" the last slash is at 0, so
    // ".." stops there, while "/C:/x" still shortens to "/C:".
    if (b.kind == Scheme::File && !b.path.empty() && b.path.rfind('/') == 0 &&
        is_normalized_windows_drive_letter(std::string_view(b.path).substr(1))) {
        return;
    }
    const std::size_t last = b.path.rfind('/');
    if (last != std::string::npos) b.path.resize(last);
}

}  // namespace

// Url befriends this struct, and its constructor and offsets are private, so the functions that
// fill or read them directly are members here.
struct Assembler {
    static std::expected<Url, ParseError> run(std::string_view input, const Url* base);
    static std::expected<Url, ParseError> build(const Builder& b);

    // The base's parts are already in serialised form and are copied without encoding. The host
    // comes from hostname(), not host(), because the port travels separately as a number.
    static void copy_authority(Builder& b, const Url& base) {
        b.username.assign(base.username());
        b.password.assign(base.password());
        b.host_type = base.host_type_;
        b.host.assign(base.hostname());
        b.port = base.port_;
    }

    // An absent query and an empty one stay distinct, through has_query.
    static void copy_query(Builder& b, const Url& base) {
        const auto q = base.query();
        b.has_query = q.has_value();
        b.query.assign(q.value_or(std::string_view{}));
    }

    // Undoes the cast made in build. A default Url holds 0 here, which has to go on meaning Other,
    // so Other must stay the first enumerator.
    static Scheme kind_of(const Url& u) noexcept { return static_cast<Scheme>(u.scheme_kind_); }
};

// Expects parts that are already encoded and checked; only the length can fail here.
std::expected<Url, ParseError> Assembler::build(const Builder& b) {
    // An upper bound on the length: the constants cover ":", "//", the ":" and "@" of the user
    // information, a port of at most ":65535", the "/." and the "?" and "#". Testing it before any
    // offset is narrowed to 32 bits means that no offset can wrap or equal npos, which stands for
    // an absent part.
    const std::size_t total = b.scheme.size() + 1 + 2 + b.username.size() + 1 + b.password.size() + 1 +
                              b.host.size() + 6 + 2 + b.path.size() + 1 + b.query.size() + 1 +
                              b.fragment.size();
    if (total >= Url::npos) return std::unexpected(ParseError::TooLong);

    Url u;
    std::string& h = u.href_;
    h.reserve(total);
    h.append(b.scheme);
    u.scheme_end_ = static_cast<std::uint32_t>(h.size());
    h.push_back(':');
    auto here = [&h] { return static_cast<std::uint32_t>(h.size()); };
    if (b.host_type != HostType::None) {
        h.append("//");
        u.username_begin_ = here();
        if (!b.username.empty() || !b.password.empty()) {
            h.append(b.username);
            u.username_end_ = here();
            if (!b.password.empty()) {
                h.push_back(':');
                u.password_begin_ = here();
                h.append(b.password);
            } else {
                u.password_begin_ = here();
            }
            u.password_end_ = here();
            h.push_back('@');
        } else {
            // Equal offsets make both getters return empty views and has_credentials() false.
            u.username_end_ = u.password_begin_ = u.password_end_ = u.username_begin_;
        }
        u.host_begin_ = here();
        h.append(b.host);
        u.host_end_ = here();
        if (b.port >= 0) {
            // A port has at most five digits, so to_chars cannot run out of room and its error
            // code needs no test.
            char digits[8];
            h.push_back(':');
            h.append(digits, std::to_chars(digits, digits + sizeof digits, b.port).ptr);
        }
        // Set with or without a port; when none was written it equals host_end_, and host() and
        // hostname() agree.
        u.port_end_ = here();
    } else {
        // Without a host the offsets all fall on the position after the scheme's colon, which
        // gives empty views.
        u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = here();
        u.host_begin_ = u.host_end_ = u.port_end_ = here();
        // Without the "/." a path starting with an empty segment would read back as a host.
        if (!b.opaque && b.path.size() > 1 && b.path[0] == '/' && b.path[1] == '/') h.append("/.");
    }
    // Taken after the "/." so that pathname() leaves it out. For "sc:/.//p" the path starts at 5
    // and reads "//p"; parsing that text again drops the "." segment and arrives at the same path.
    u.path_begin_ = here();
    h.append(b.path);
    if (b.has_query) {
        // Stays npos without a query, which is how query(), search() and path_end() tell that
        // there is none.
        u.query_begin_ = here();
        h.push_back('?');
        h.append(b.query);
    }
    if (b.has_fragment) {
        u.fragment_begin_ = here();
        h.push_back('#');
        h.append(b.fragment);
    }
    u.port_ = b.port;
    u.host_type_ = b.host_type;
    u.scheme_kind_ = static_cast<std::uint8_t>(b.kind);
    u.opaque_path_ = b.opaque;
    return u;
}

// Returns on the first error. The parts are copied into the Builder and from there into the
// result, so the Url keeps no view into input or base.
std::expected<Url, ParseError> Assembler::run(std::string_view input, const Url* base) {
    auto fail = [](ParseError e) { return std::unexpected(e); };

    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);

    // Being shared by the calls on one thread, it rules out a nested parse inside the loop, which
    // would overwrite the parts collected so far.
    thread_local Builder b;
    b.reset();
    auto tab_or_newline = [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; };
    // Input without these characters, the usual case, is parsed in place with no copy. Otherwise
    // they are dropped wherever they stand, even inside the scheme or the host.
    if (!input.empty() && (std::memchr(input.data(), '\t', input.size()) != nullptr ||
                           std::memchr(input.data(), '\n', input.size()) != nullptr ||
                           std::memchr(input.data(), '\r', input.size()) != nullptr)) {
        b.clean.clear();
        for (char ch : input) {
            if (!tab_or_newline(ch)) b.clean.push_back(ch);
        }
        input = b.clean;
    }

    constexpr int eof = -1;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    // Positions outside the input give eof, which no byte value equals, so the states can look
    // ahead without a bounds test of their own.
    auto at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : eof;
    };
    auto rest = [&](std::ptrdiff_t i) {
        return i < n ? input.substr(static_cast<std::size_t>(i)) : std::string_view{};
    };

    State state = State::SchemeStart;
    // Signed because a state may step back from 0 to -1 before the loop's increment.
    std::ptrdiff_t p = 0;

    // The increment follows each state. A state that wants the next one to see the same character
    // steps p back first, and one that reads a whole run leaves p on the run's last character.
    for (;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (c != eof && is_ascii_alpha(static_cast<unsigned char>(c))) {
                    b.buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (c != eof && is_scheme_char(static_cast<unsigned char>(c))) {
                    std::ptrdiff_t i = p;
                    while (i < n &&
                           is_scheme_char(static_cast<unsigned char>(input[static_cast<std::size_t>(i)]))) {
                        b.buffer.push_back(ascii_lower(input[static_cast<std::size_t>(i)]));
                        ++i;
                    }
                    p = i - 1;
                } else if (c == ':') {
                    b.scheme.swap(b.buffer);
                    b.buffer.clear();
                    b.kind = classify(b.scheme);
                    if (b.kind == Scheme::File) {
                        state = State::File;
                    } else if (b.special() && base != nullptr && base->scheme() == b.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (b.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        b.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // The text was no scheme after all, as in "a/b". The buffer must be emptied,
                    // or the letters read so far would appear twice in the first path segment.
                    b.buffer.clear();
                    state = State::NoScheme;
                    p = -1;  // start over
                }
                break;

            case State::NoScheme:
                if (base == nullptr) return fail(ParseError::RelativeWithoutBase);
                // An opaque path has no segments to resolve against, so only a new fragment can be
                // put on such a base.
                if (base->has_opaque_path()) {
                    if (c != '#') return fail(ParseError::RelativeWithOpaqueBase);
                    b.scheme.assign(base->scheme());
                    b.kind = kind_of(*base);
                    b.path.assign(base->pathname());
                    b.opaque = true;
                    copy_query(b, *base);
                    b.has_fragment = true;
                    state = State::Fragment;
                } else if (kind_of(*base) != Scheme::File) {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // The base cannot be null here: NoScheme and Scheme both test it before they take
                // a route to this state.
                b.scheme.assign(base->scheme());
                b.kind = kind_of(*base);
                if (c == '/' || (b.special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority(b, *base);
                    b.path.assign(base->pathname());
                    copy_query(b, *base);
                    if (c == '?') {
                        b.has_query = true;
                        b.query.clear();
                        state = State::Query;
                    } else if (c == '#') {
                        b.has_fragment = true;
                        state = State::Fragment;
                    } else if (c != eof) {
                        // A new path replaces the base's last segment and discards its query: "c"
                        // against "/a/b?q" gives "/a/c".
                        b.has_query = false;
                        b.query.clear();
                        shorten_path(b);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // Two slashes bring a new authority and take only the scheme from the base. One
                // slash keeps the base's authority and leaves the path empty, so the new path
                // starts at the root.
                if (b.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_authority(b, *base);
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority: {
                // The authority runs to the first delimiter; everything before its last "@" is user
                // information, in which every earlier "@" stands for itself as "%40".
                std::ptrdiff_t end = p;
                std::ptrdiff_t last_at = -1;
                for (; end < n; ++end) {
                    const char ch = input[static_cast<std::size_t>(end)];
                    if (ch == '/' || ch == '?' || ch == '#' || (b.special() && ch == '\\')) break;
                    if (ch == '@') last_at = end;
                }
                std::ptrdiff_t host_start = p;
                if (last_at >= 0) {
                    bool password_token_seen = false;
                    std::string* target = &b.username;
                    std::ptrdiff_t run = p;
                    auto flush = [&](std::ptrdiff_t to) {
                        encode_run(
                            *target,
                            input.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(to - run)),
                            EncodeSet::Userinfo);
                    };
                    for (std::ptrdiff_t i = p; i < last_at; ++i) {
                        const char ch = input[static_cast<std::size_t>(i)];
                        // Only the first colon separates name from password. In "a:b:c@h" the name
                        // is "a" and the later colon stays in the run that is encoded into the
                        // password.
                        if (ch == ':' && !password_token_seen) {
                            flush(i);
                            password_token_seen = true;
                            target = &b.password;
                            run = i + 1;
                        } else if (ch == '@') {
                            flush(i);
                            target->append("%40");
                            run = i + 1;
                        }
                    }
                    flush(last_at);
                    host_start = last_at + 1;
                    if (host_start == end) return fail(ParseError::EmptyHost);
                }
                state = State::Host;
                // The loop's increment puts Host on the first host character, past any "@".
                p = host_start - 1;
                break;
            }

            case State::Host: {
                std::ptrdiff_t i = p;
                bool inside_brackets = false;
                for (; i < n; ++i) {
                    const char ch = input[static_cast<std::size_t>(i)];
                    if ((ch == ':' && !inside_brackets) || ch == '/' || ch == '?' || ch == '#' ||
                        (b.special() && ch == '\\')) {
                        break;
                    }
                    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the scan
                    // stops at the colon after the "]".
                    if (ch == '[') inside_brackets = true;
                    if (ch == ']') inside_brackets = false;
                }
                const std::string_view text =
                    input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(i - p));
                if (i < n && input[static_cast<std::size_t>(i)] == ':') {
                    if (text.empty()) return fail(ParseError::EmptyHost);
                    if (auto err = parse_host(text, !b.special(), b.host, b.host_type)) return fail(*err);
                    state = State::Port;
                    p = i;
                } else {
                    // Only a special scheme needs a non-empty host here; a colon with nothing
                    // before it was refused above for any scheme.
                    if (b.special() && text.empty()) return fail(ParseError::EmptyHost);
                    if (auto err = parse_host(text, !b.special(), b.host, b.host_type)) return fail(*err);
                    state = State::PathStart;
                    p = i - 1;
                }
                break;
            }

            case State::Port: {
                std::ptrdiff_t i = p;
                unsigned value = 0;
                for (;
                     i < n && is_ascii_digit(static_cast<unsigned char>(input[static_cast<std::size_t>(i)]));
                     ++i) {
                    value = value * 10 + static_cast<unsigned>(input[static_cast<std::size_t>(i)] - '0');
                    // Checked after each digit: value is at most 65535 before a step and so at
                    // most 655359 after it, and cannot overflow however many digits follow.
                    // Leading zeros are harmless.
                    if (value > 65535) return fail(ParseError::InvalidPort);
                }
                const int next = at(i);
                if (next != eof && next != '/' && next != '?' && next != '#' &&
                    !(b.special() && next == '\\')) {
                    return fail(ParseError::InvalidPort);
                }
                if (i > p)
                    b.port = static_cast<int>(value) == default_port(b.kind) ? -1 : static_cast<int>(value);
                state = State::PathStart;
                p = i - 1;
                break;
            }

            case State::File:
                b.scheme.assign("file");
                b.kind = Scheme::File;
                // Set before the branches because a file URL has a host even when none is written,
                // so build still emits the "//".
                b.host_type = HostType::Empty;
                b.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base != nullptr && kind_of(*base) == Scheme::File) {
                    b.host_type = base->host_type();
                    b.host.assign(base->hostname());
                    b.path.assign(base->pathname());
                    copy_query(b, *base);
                    if (c == '?') {
                        b.has_query = true;
                        b.query.clear();
                        state = State::Query;
                    } else if (c == '#') {
                        b.has_fragment = true;
                        state = State::Fragment;
                    } else if (c != eof) {
                        b.has_query = false;
                        b.query.clear();
                        // A reference that begins with a drive letter names its own root, so the
                        // base's path is dropped whole instead of losing just its last segment.
                        if (!starts_with_windows_drive_letter(rest(p))) {
                            shorten_path(b);
                        } else {
                            b.path.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base != nullptr && kind_of(*base) == Scheme::File) {
                        b.host_type = base->host_type();
                        b.host.assign(base->hostname());
                        const std::string_view first = first_segment(base->pathname());
                        if (!starts_with_windows_drive_letter(rest(p)) &&
                            is_normalized_windows_drive_letter(first)) {
                            b.path.push_back('/');
                            b.path.append(first);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // The delimiter is left for the next state, since it may start the path, the
                    // query or the fragment.
                    --p;
                    if (is_windows_drive_letter(b.buffer)) {
                        // "file://C|/x": the drive letter belongs to the path; the buffer carries it there.
                        state = State::Path;
                    } else if (b.buffer.empty()) {
                        b.host_type = HostType::Empty;
                        b.host.clear();
                        state = State::PathStart;
                    } else {
                        if (auto err = parse_host(b.buffer, false, b.host, b.host_type)) return fail(*err);
                        if (b.host_type == HostType::Domain && b.host == "localhost") {
                            b.host_type = HostType::Empty;
                            b.host.clear();
                        }
                        // Without this the host would turn up again at the front of the first path
                        // segment.
                        b.buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    b.buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (b.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    b.has_query = true;
                    state = State::Query;
                } else if (c == '#') {
                    b.has_fragment = true;
                    state = State::Fragment;
                } else if (c != eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                // A segment takes two visits: the branch below encodes it into the buffer, then
                // this one sees the delimiter or the end and commits it. Encoding leads, so the
                // dot tests look at encoded text.
                if (c == eof || c == '/' || c == '?' || c == '#' || (b.special() && c == '\\')) {
                    const bool slash = c == '/' || (b.special() && c == '\\');
                    // A dot segment at the end leaves a trailing slash: "/a/b/.." is shortened to
                    // "/a" and becomes "/a/". With a slash after it nothing is added, because the
                    // next segment brings its own: "/a/b/../c" gives "/a/c".
                    if (is_double_dot(b.buffer)) {
                        shorten_path(b);
                        if (!slash) b.path.push_back('/');
                    } else if (is_single_dot(b.buffer)) {
                        if (!slash) b.path.push_back('/');
                    } else {
                        // Only a first segment can be a drive. Its "|" is rewritten so that "C|"
                        // and "C:" serialise alike and shorten_path recognises the drive later.
                        if (b.kind == Scheme::File && b.path.empty() && is_windows_drive_letter(b.buffer))
                            b.buffer[1] = ':';
                        b.path.push_back('/');
                        b.path.append(b.buffer);
                    }
                    b.buffer.clear();
                    if (c == '?') {
                        b.has_query = true;
                        state = State::Query;
                    } else if (c == '#') {
                        b.has_fragment = true;
                        state = State::Fragment;
                    }
                } else {
                    // The whole segment at once.
                    std::ptrdiff_t i = p;
                    for (; i < n; ++i) {
                        const char ch = input[static_cast<std::size_t>(i)];
                        if (ch == '/' || ch == '?' || ch == '#' || (b.special() && ch == '\\')) break;
                    }
                    encode_run(b.buffer,
                               input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(i - p)),
                               EncodeSet::Path);
                    p = i - 1;
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    b.has_query = true;
                    state = State::Query;
                } else if (c == '#') {
                    b.has_fragment = true;
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is escaped so that it survives their
                    // removal.
                    const int next = at(p + 1);
                    b.path.append(next == '?' || next == '#' ? "%20" : " ");
                } else if (c != eof) {
                    encode_byte(b.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query: {
                // Which characters are escaped in a query depends on the scheme, so kind must be
                // settled by now.
                const EncodeSet set = b.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                std::size_t i = input.find('#', static_cast<std::size_t>(p));
                if (i == std::string_view::npos) i = input.size();
                encode_run(b.query,
                           input.substr(static_cast<std::size_t>(p), i - static_cast<std::size_t>(p)), set);
                if (i < input.size()) {
                    b.has_fragment = true;
                    state = State::Fragment;
                }
                // Lands on the "#", which the increment then skips, or on the end, which stops the
                // loop.
                p = static_cast<std::ptrdiff_t>(i);
                break;
            }

            case State::Fragment:
                // Takes all that is left, so a further "#" is part of the fragment. At the very
                // end the view is empty and the fragment stays empty but present.
                encode_run(b.fragment, input.substr(static_cast<std::size_t>(p)), EncodeSet::Fragment);
                p = n;
                break;
        }
        // Tested after the state and not in the loop's head, so that a state can run with c at eof
        // and finish its part. A state that stepped back from the end keeps the loop going for its
        // successor.
        if (p >= n) break;
    }
    return build(b);
}

// The views refer to string literals and stay valid for the whole run. The last return covers a
// value outside the enumeration.
std::string_view message(ParseError error) noexcept {
    switch (error) {
        case ParseError::RelativeWithoutBase:
            return "relative URL without a base";
        case ParseError::RelativeWithOpaqueBase:
            return "relative URL with a cannot-be-a-base base";
        case ParseError::EmptyHost:
            return "empty host";
        case ParseError::InvalidPort:
            return "invalid port number";
        case ParseError::InvalidIpv4:
            return "invalid IPv4 address";
        case ParseError::InvalidIpv6:
            return "invalid IPv6 address";
        case ParseError::InvalidDomainCharacter:
            return "invalid domain character";
        case ParseError::InvalidIdna:
            return "invalid international domain name";
        case ParseError::TooLong:
            return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

// A null base means that the input must be absolute; NoScheme then reports RelativeWithoutBase.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    return Assembler::run(input, base);
}

std::expected<Url, ParseError> parse(std::string_view input, const Url& base) {
    return Assembler::run(input, &base);
}

std::string_view Url::href_without_fragment() const noexcept {
    return fragment_begin_ == npos ? std::string_view(href_)
                                   : std::string_view(href_).substr(0, fragment_begin_);
}

bool Url::is_special() const noexcept {
    return static_cast<Scheme>(scheme_kind_) != Scheme::Other;
}

// The cast loses nothing, as a stored port is -1 or lies in 0..65535.
std::optional<std::uint16_t> Url::port() const noexcept {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
}

// Gives none only when the URL has no port and its scheme has no default, which includes file.
std::optional<std::uint16_t> Url::port_or_default() const noexcept {
    if (port_ >= 0) return static_cast<std::uint16_t>(port_);
    const int d = default_port(static_cast<Scheme>(scheme_kind_));
    if (d < 0) return std::nullopt;
    return static_cast<std::uint16_t>(d);
}

// The path ends where the next part present begins: the query, else the fragment, else the end of
// the text.
std::uint32_t Url::path_end() const noexcept {
    if (query_begin_ != npos) return query_begin_;
    if (fragment_begin_ != npos) return fragment_begin_;
    return static_cast<std::uint32_t>(href_.size());
}

std::optional<std::string_view> Url::query() const noexcept {
    if (query_begin_ == npos) return std::nullopt;
    return slice(query_begin_ + 1,
                 fragment_begin_ != npos ? fragment_begin_ : static_cast<std::uint32_t>(href_.size()));
}

std::string_view Url::search() const noexcept {
    if (query_begin_ == npos) return {};
    const std::uint32_t end =
        fragment_begin_ != npos ? fragment_begin_ : static_cast<std::uint32_t>(href_.size());
    return end - query_begin_ > 1 ? slice(query_begin_, end) : std::string_view{};
}

std::optional<std::string_view> Url::fragment() const noexcept {
    if (fragment_begin_ == npos) return std::nullopt;
    return std::string_view(href_).substr(fragment_begin_ + 1);
}

// A lone "#" gives an empty view, though fragment() reports it as present.
std::string_view Url::hash() const noexcept {
    if (fragment_begin_ == npos || href_.size() - fragment_begin_ <= 1) return {};
    return std::string_view(href_).substr(fragment_begin_);
}

std::string Url::origin() const {
    switch (static_cast<Scheme>(scheme_kind_)) {
        case Scheme::Http:
        case Scheme::Https:
        case Scheme::Ws:
        case Scheme::Wss:
        case Scheme::Ftp: {
            std::string out;
            out.reserve(port_end_ - host_begin_ + scheme_end_ + 3);
            out.append(scheme());
            out.append("://");
            out.append(host());
            return out;
        }
        case Scheme::Other:
            if (scheme() == "blob") {
                const auto inner = parse(pathname());
                if (inner && (static_cast<Scheme>(inner->scheme_kind_) == Scheme::Http ||
                              static_cast<Scheme>(inner->scheme_kind_) == Scheme::Https)) {
                    return inner->origin();
                }
            }
            return "null";
        default:
            // Reached by file URLs, whose origin is opaque.
            return "null";
    }
}

}  // namespace jorv::common::url
