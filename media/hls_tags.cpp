/*
 * Reads the text of an HLS playlist into plain records in one pass over its lines. read() makes a
 * Reader for the text; run() decides from the whole text whether it is a master or a media
 * playlist, then hands each line to master_line or media_line. A tag comes before the URI line it
 * describes, so the Reader keeps what the tags said in optional members and moves it into a record
 * when the URI arrives. The first error ends the reading and travels back as text, with the line
 * number added by run().
 */
#include "media/hls_tags.hpp"

#include <charconv>
#include <map>

#include "common/fmt.hpp"
#include "common/text.hpp"

namespace jorv::media::hls::tags {
namespace {

namespace text = common::text;

using Attributes = std::map<std::string, std::string, std::less<>>;

// NAME=VALUE pairs separated by commas; a value is a quoted string (quotes removed) or runs to the comma.
std::expected<Attributes, std::string> attributes(std::string_view s) {
    // Each turn reads one pair and the comma after it, leaving i at the next name.
    // BANDWIDTH=1280000,CODECS="a,b" gives two entries, because the comma inside the quotes is
    // passed over. Empty text gives an empty map, and a trailing comma is accepted.
    Attributes out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        auto eq = s.find('=', i);
        if (eq == std::string_view::npos)
            return std::unexpected(fmt::format("attribute without a value: {}", s.substr(i)));
        std::string name(text::trim(s.substr(i, eq - i)));
        if (name.empty()) return std::unexpected("attribute without a name");
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            // There is no escape character: a quoted value ends at the very next quote.
            auto close = s.find('"', i + 1);
            if (close == std::string_view::npos)
                return std::unexpected(fmt::format("unterminated quoted value of {}", name));
            value = s.substr(i + 1, close - i - 1);
            i = close + 1;
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            if (i < s.size() && s[i] != ',')
                return std::unexpected(fmt::format("unexpected text after the value of {}", name));
        } else {
            auto comma = s.find(',', i);
            value =
                text::trim(s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            i = comma == std::string_view::npos ? s.size() : comma;
        }
        if (i < s.size() && s[i] == ',') ++i;
        // A name given twice keeps its last value.
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

// The whole text must be digits. from_chars takes no sign or leading blank for an unsigned number,
// the check on end refuses a tail such as the x of "12x", and a number too large for 64 bits gives
// none.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The pointer leads into the map and holds only while the map lives. Null means the attribute is
// absent, which keeps it apart from one that is present but empty.
const std::string* find(const Attributes& a, std::string_view name) {
    auto it = a.find(name);
    return it == a.end() ? nullptr : &it->second;
}

std::optional<std::string> optional_text(const Attributes& a, std::string_view name) {
    if (auto v = find(a, name)) return *v;
    return std::nullopt;
}

// There are three outcomes, so a caller tests twice: an error for a malformed number, success
// holding nothing for a missing attribute, and success holding the number.
std::expected<std::optional<std::uint64_t>, std::string> optional_number(const Attributes& a,
                                                                         std::string_view name) {
    auto v = find(a, name);
    if (!v) return std::optional<std::uint64_t>();
    auto n = decimal(*v);
    if (!n) return std::unexpected(fmt::format("{} is not a decimal integer: {}", name, *v));
    return n;
}

// "<length>[@<offset>]".
std::expected<ByteRange, std::string> byte_range(std::string_view s) {
    // Without an '@' the position is npos and substr takes the whole text as the length.
    // "1000@500" gives length 1000 and offset 500, "1000" leaves the offset empty, and "1000@" is
    // an error because decimal refuses empty text.
    auto at = s.find('@');
    auto length = decimal(text::trim(s.substr(0, at)));
    if (!length) return std::unexpected(fmt::format("bad byte range: {}", s));
    ByteRange r{*length, std::nullopt};
    if (at != std::string_view::npos) {
        r.offset = decimal(text::trim(s.substr(at + 1)));
        if (!r.offset) return std::unexpected(fmt::format("bad byte range: {}", s));
    }
    return r;
}

// Holds the state between a tag and its URI line. run() does not clear that state at its start, so
// one Reader serves one text.
class Reader {
  public:
    explicit Reader(SegmentSink sink) : sink_(std::move(sink)) {}

    std::expected<Playlist, std::string> run(std::string_view text) {
        Playlist p;
        // The kind must be known before the first line is routed, hence the search through the
        // whole text. A text with neither stream tag is read as a media playlist.
        p.master = text.find("#EXT-X-STREAM-INF") != std::string_view::npos ||
                   text.find("#EXT-X-I-FRAME-STREAM-INF") != std::string_view::npos;
        if (!p.master && !sink_) {
            // Growing the list a segment at a time moves every segment again and again.
            std::size_t count = 0;
            // The count only sizes the reservation, so an inexact one does no harm to the result.
            // The 7 is the length of "#EXTINF".
            for (auto at = text.find("#EXTINF"); at != std::string_view::npos;
                 at = text.find("#EXTINF", at + 7))
                ++count;
            p.media_tags.segments.reserve(count);
        }
        std::size_t line_no = 0;
        while (!text.empty()) {
            auto nl = text.find('\n');
            auto line = text::trim(text.substr(0, nl));
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
            // Counted before blank lines are skipped, so that the number in a diagnostic matches
            // the text as given.
            ++line_no;
            if (line.empty()) continue;
            auto r = p.master ? master_line(p.master_tags, line) : media_line(p.media_tags, line);
            if (!r) return std::unexpected(fmt::format("line {}: {}", line_no, r.error()));
        }
        // Without this check a last stream tag that never got its URI would vanish silently.
        if (pending_stream_)
            return std::unexpected("#EXT-X-STREAM-INF without a URI at the end of the playlist");
        return p;
    }

  private:
    std::expected<void, std::string> master_line(MasterTags& m, std::string_view line) {
        if (!line.starts_with('#')) {
            if (!pending_stream_) return {};  // a URI without a stream tag belongs to nothing
            pending_stream_->uri = line;
            m.streams.push_back(std::move(*pending_stream_));
            // Moving from an optional leaves it engaged; without the reset the next URI line would
            // be taken for this stream again.
            pending_stream_.reset();
            return {};
        }
        auto [tag, rest] = split_tag(line);
        if (tag == "#EXT-X-STREAM-INF" || tag == "#EXT-X-I-FRAME-STREAM-INF") {
            // Either stream tag is refused while an earlier one still waits for its URI.
            if (pending_stream_) return std::unexpected("#EXT-X-STREAM-INF without a URI");
            auto a = attributes(rest);
            if (!a) return std::unexpected(a.error());
            StreamInf s;
            s.iframe = tag == "#EXT-X-I-FRAME-STREAM-INF";
            // The outer check catches a malformed number, the inner one a missing attribute;
            // BANDWIDTH is the one number that is required.
            auto bandwidth = optional_number(*a, "BANDWIDTH");
            if (!bandwidth) return std::unexpected(bandwidth.error());
            if (!*bandwidth) return std::unexpected(fmt::format("{} without BANDWIDTH", tag.substr(1)));
            s.bandwidth = **bandwidth;
            auto average = optional_number(*a, "AVERAGE-BANDWIDTH");
            if (!average) return std::unexpected(average.error());
            s.average_bandwidth = *average;
            s.codecs = optional_text(*a, "CODECS");
            s.audio = optional_text(*a, "AUDIO");
            if (auto res = find(*a, "RESOLUTION")) {
                // "1920x1080" splits at position 4 into 1920 and 1080. Without an 'x' the height
                // stays empty, and the test below reports the value.
                auto x = res->find('x');
                auto w = decimal(std::string_view(*res).substr(0, x));
                auto h =
                    x == std::string::npos ? std::nullopt : decimal(std::string_view(*res).substr(x + 1));
                if (!w || !h) return std::unexpected(fmt::format("bad RESOLUTION: {}", *res));
                s.resolution = std::pair{*w, *h};
            }
            // An I-frame stream names its URI in the tag and is complete at once; an ordinary one
            // waits for the next line that does not begin with '#'.
            if (s.iframe) {
                auto uri = find(*a, "URI");
                if (!uri) return std::unexpected("EXT-X-I-FRAME-STREAM-INF without URI");
                s.uri = *uri;
                m.streams.push_back(std::move(s));
            } else {
                pending_stream_ = std::move(s);
            }
        } else if (tag == "#EXT-X-MEDIA") {
            auto a = attributes(rest);
            if (!a) return std::unexpected(a.error());
            Media media;
            auto type = find(*a, "TYPE");
            auto group = find(*a, "GROUP-ID");
            auto name = find(*a, "NAME");
            if (!type || !group || !name)
                return std::unexpected("EXT-X-MEDIA without TYPE, GROUP-ID or NAME");
            media.type = *type;
            media.group_id = *group;
            media.name = *name;
            media.uri = optional_text(*a, "URI");
            media.language = optional_text(*a, "LANGUAGE");
            // An absent attribute compares unequal to "YES", so both flags are false unless the
            // playlist says exactly that.
            media.is_default = optional_text(*a, "DEFAULT") == "YES";
            media.autoselect = optional_text(*a, "AUTOSELECT") == "YES";
            m.media.push_back(std::move(media));
        } else if (tag == "#EXT-X-SESSION-KEY") {
            auto a = attributes(rest);
            if (!a) return std::unexpected(a.error());
            auto method = find(*a, "METHOD");
            if (!method) return std::unexpected("EXT-X-SESSION-KEY without METHOD");
            m.session_keys.push_back(Key{*method});
        }
        return {};
    }

    std::expected<void, std::string> media_line(MediaTags& m, std::string_view line) {
        if (!line.starts_with('#')) {
            if (!duration_) return std::unexpected(fmt::format("segment without #EXTINF: {}", line));
            Segment s;
            s.uri = line;
            s.duration = *duration_;
            s.range = range_;
            // The key and the map go only to the first segment after their tag. Whoever needs them
            // for later segments has to carry them forward.
            s.key = std::move(key_);
            s.map = std::move(map_);
            if (sink_)
                sink_(std::move(s));
            else
                m.segments.push_back(std::move(s));
            // All four are cleared so that nothing leaks into the next segment; a moved-from key
            // or map would otherwise still count as present.
            duration_.reset();
            range_.reset();
            key_.reset();
            map_.reset();
            return {};
        }
        auto [tag, rest] = split_tag(line);
        if (tag == "#EXTINF") {
            // Drops the title after the comma: "9.009,intro" leaves "9.009".
            auto number = text::trim(rest.substr(0, rest.find(',')));
            double d = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
            if (number.empty() || ec != std::errc() || end != number.data() + number.size())
                return std::unexpected(fmt::format("EXTINF duration is not a number: {}", number));
            // Rounds through single precision, so 9.009 becomes about 9.0089998.
            duration_ = static_cast<double>(static_cast<float>(d));
        } else if (tag == "#EXT-X-BYTERANGE") {
            auto r = byte_range(rest);
            if (!r) return std::unexpected(r.error());
            range_ = *r;
        } else if (tag == "#EXT-X-KEY") {
            auto a = attributes(rest);
            if (!a) return std::unexpected(a.error());
            auto method = find(*a, "METHOD");
            if (!method) return std::unexpected("EXT-X-KEY without METHOD");
            key_ = Key{*method};
        } else if (tag == "#EXT-X-MAP") {
            auto a = attributes(rest);
            if (!a) return std::unexpected(a.error());
            auto uri = find(*a, "URI");
            if (!uri) return std::unexpected("EXT-X-MAP without URI");
            Map map{*uri, std::nullopt};
            if (auto r = find(*a, "BYTERANGE")) {
                auto br = byte_range(*r);
                if (!br) return std::unexpected(br.error());
                map.range = *br;
            }
            map_ = std::move(map);
        } else if (tag == "#EXT-X-ENDLIST") {
            m.end_list = true;
        }
        return {};
    }

    // Splits at the first colon only, so the colons of an address in the attributes stay in the
    // rest. A tag without a colon comes back whole, with an empty rest.
    static std::pair<std::string_view, std::string_view> split_tag(std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return {line, {}};
        return {line.substr(0, colon), line.substr(colon + 1)};
    }

    // An empty function means that the segments are kept in the result.
    SegmentSink sink_;
    std::optional<StreamInf> pending_stream_;
    std::optional<double> duration_;
    std::optional<ByteRange> range_;
    std::optional<Key> key_;
    std::optional<Map> map_;
};

}  // namespace

// The records own their strings, so the text may go once this returns.
std::expected<Playlist, std::string> read(std::string_view text, SegmentSink sink) {
    return Reader(std::move(sink)).run(text);
}

}  // namespace jorv::media::hls::tags
