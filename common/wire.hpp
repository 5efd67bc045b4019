#pragma once
// What each text format the program writes can carry. A value from outside (a server's codec name, a
// header from a page, an address, a file name) goes into a header, a playlist or a command line only
// through here: a value its format cannot carry is refused, never cut or passed on, so that it cannot
// start a line, an attribute or an argument of its own.
#include <optional>
#include <string>
#include <string_view>

namespace jorv::common::wire {

// An HTTP field name: a token.
bool header_name(std::string_view name);
// An HTTP field value: no control character but the tab, so no line of its own.
bool header_value(std::string_view value);

// An HLS quoted-string attribute value with its quotes, or none when the value holds a quotation mark, a
// line break or another control character.
std::optional<std::string> hls_quoted(std::string_view value);
// An address line or URI attribute of a playlist the player is handed: a relative path of letters, digits
// and ".-_/", so that it resolves under the playlist's own address and never names another place.
bool hls_own_uri(std::string_view uri);

// A value in a command line of a protocol whose lines end with CR LF (FTP): no CR, LF or NUL, which would
// end the command early and start another.
bool protocol_line(std::string_view value);

// A value on one line of a text format without escapes (a list of links): each control character becomes
// a space.
std::string one_line(std::string_view value);

// One argument of a command line: anything but the NUL that would end it early.
bool argument(std::string_view arg);

}  // namespace jorv::common::wire
