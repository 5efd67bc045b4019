/*
 * Turns the text of a DASH manifest into periods of representations, each with its complete list
 * of pieces to fetch, and builds tracks that run across the periods. Parsing first works out the
 * period lengths, because counting segments can depend on them, and then reads the periods in
 * order. For each representation the nearest segment element picks how addresses are made: from a
 * template, from a list, or as one whole resource. A budget of pieces is shared by the whole
 * manifest, so one small text cannot expand without limit. The finished result is then ranked to
 * list variants and to join the matching representations into a track.
 */
#include "media/dash.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_set>

#include "common/fmt.hpp"
#include "common/text.hpp"
#include "media/labels.hpp"
#include "media/util.hpp"
#include "media/xml.hpp"

namespace jorv::media::dash {
namespace {

namespace text = common::text;
using common::url::Url;
using xml::Element;

constexpr double kEpsilon = 0.000000001;

// Also the answer when a number, time or count does not fit in 64 bits.
MediaError budget_error() {
    return MediaError::parse(fmt::format("too many segments in the manifest (more than {})", kPieceBudget));
}

// Absent and malformed values both give none, so callers fall back to the same default for either.
std::optional<std::uint64_t> unsigned_of(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return text::decimal_u64(text::trim_white_space(*v));
}

std::optional<double> decimal_of(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto s = text::trim_white_space(*v);
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be the number: "12abc" gives none, and so does "+5", as from_chars takes
    // no plus sign. A minus is accepted, so callers test the sign themselves.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return d;
}

std::optional<double> duration_of(std::optional<std::string_view> v) {
    return v ? parse_iso_duration(*v) : std::nullopt;
}

// A non-negative float as a count or a time; anything that does not fit is the budget's failure.
std::expected<std::uint64_t, MediaError> to_integer(double v) {
    // The limit is 2^64, the first double that no longer fits; casting it or a NaN would be
    // undefined. Within the range the fraction is cut off.
    if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return std::unexpected(budget_error());
    return static_cast<std::uint64_t>(v);
}

std::expected<std::uint64_t, MediaError> add(std::uint64_t a, std::uint64_t b) {
    // Tested before adding, because an unsigned sum wraps round silently.
    if (a > UINT64_MAX - b) return std::unexpected(budget_error());
    return a + b;
}

// The first "BaseURL" child joined to `parent`; `parent` when there is none or it does not join.
Url base_url(const Url& parent, const Element& e) {
    // Applied to manifest, period, set and representation in turn, each result being the parent of
    // the next.
    auto b = e.child("BaseURL");
    if (!b) return parent;
    auto t = text::trim_white_space(b->text);
    if (t.empty()) return parent;
    auto joined = join_url(parent, t);
    return joined ? std::move(*joined) : parent;
}

bool has_descendant(const Element& e, std::string_view name) {
    for (const auto& c : e.children)
        if (c.name == name || has_descendant(c, name)) return true;
    return false;
}

std::optional<std::string_view> either(const Element& rep, const Element& set, std::string_view name) {
    // An attribute that is present but empty on the representation still hides the one on the set.
    if (auto v = rep.attr(name)) return v;
    return set.attr(name);
}

// The merged attributes of a segment element across period, set and representation, and the elements.
struct SegmentAttrs {
    // The transparent comparison lets get() search by string_view without building a string. The
    // views it returns point into this map and last no longer than it does.
    std::map<std::string, std::string, std::less<>> attrs;
    // Points into the parsed XML tree, which must outlive this object.
    std::vector<const Element*> elements;  // period level first

    std::optional<std::string_view> get(std::string_view name) const {
        auto it = attrs.find(name);
        if (it == attrs.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    // The most specific element that has a child of that name.
    const Element* with_child(std::string_view name) const {
        // Child elements are not merged as attributes are: the innermost level that has the child
        // supplies it whole.
        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            if ((*it)->child(name)) return *it;
        return nullptr;
    }
};

// The levels must come outermost first, because later ones overwrite earlier ones.
SegmentAttrs segment_attrs(std::string_view name, std::initializer_list<const Element*> levels) {
    SegmentAttrs out;
    for (const auto* level : levels) {
        auto e = level->child(name);
        if (!e) continue;
        // With timescale 1000 on the set and 90000 on the representation, the result is 90000; an
        // attribute given on just one level is kept.
        for (const auto& [k, v] : e->attrs) out.attrs.insert_or_assign(k, v);
        out.elements.push_back(e);
    }
    return out;
}

// One object serves the whole manifest. The budget falls after each finished representation, so
// while one is being built its own pieces still have to be counted against it.
struct Context {
    std::uint64_t budget_left = kPieceBudget;
};

struct RepInput {
    const Element* period;
    const Element* set;
    const Element* rep;
    // The id as the manifest writes it, empty when absent. Addresses are built from this one and
    // not from the id made unique for callers, which the server would not know.
    std::string template_id;
    Url base;
    std::uint64_t bandwidth = 0;
    std::optional<double> period_duration;
};

std::expected<void, MediaError> push_segment(std::vector<Piece>& pieces, const RepInput& in,
                                             std::string_view media, std::uint64_t number, std::uint64_t time,
                                             double seconds) {
    auto url = join_url(in.base, expand_template(media, in.template_id, number, time, in.bandwidth));
    if (!url) return std::unexpected(url.error());
    pieces.push_back(Piece{seconds, std::nullopt, std::move(*url), false});
    return {};
}

// Puts the initialization piece first, if there is one, and then the media pieces: from the
// timeline when one exists, else by counting segments of equal length. `pieces` may be partly
// filled when an error is returned.
std::expected<void, MediaError> from_template(std::vector<Piece>& pieces, const RepInput& in,
                                              const SegmentAttrs& st, const Context& ctx) {
    auto timescale = unsigned_of(st.get("timescale")).value_or(1);
    // The timescale is a divisor below, so an explicit 0 is treated like a missing one.
    if (timescale == 0) timescale = 1;
    auto start_number = unsigned_of(st.get("startNumber")).value_or(1);
    auto offset = unsigned_of(st.get("presentationTimeOffset")).value_or(0);

    std::optional<std::string> init =
        st.get("initialization") ? std::optional<std::string>(*st.get("initialization")) : std::nullopt;
    // The attribute wins; the child element is looked at only without it.
    if (!init) {
        if (auto holder = st.with_child("Initialization"))
            if (auto src = holder->child("Initialization")->attr("sourceURL")) init = std::string(*src);
    }
    if (init) {
        // An initialization address has no segment of its own, so $Number$ and $Time$ take the
        // start number and the time offset.
        auto url =
            join_url(in.base, expand_template(*init, in.template_id, start_number, offset, in.bandwidth));
        if (!url) return std::unexpected(url.error());
        pieces.push_back(Piece{std::nullopt, std::nullopt, std::move(*url), true});
    }
    auto media = st.get("media");
    if (!media)
        return std::unexpected(MediaError::parse(
            fmt::format("SegmentTemplate without @media (representation {})", in.template_id)));
    // Counts the initialization piece too, as it is already in `pieces`.
    auto full = [&] { return pieces.size() >= ctx.budget_left; };

    if (auto holder = st.with_child("SegmentTimeline")) {
        const auto& timeline = *holder->child("SegmentTimeline");
        std::vector<const Element*> ss;
        for (const auto& c : timeline.children)
            if (c.name == "S") ss.push_back(&c);
        std::uint64_t time = 0;
        std::uint64_t number = start_number;
        // Set when the next time or number would pass 2^64; an error only if a segment needs it.
        bool time_over = false;
        bool number_over = false;
        for (std::size_t k = 0; k < ss.size(); ++k) {
            const auto& s = *ss[k];
            // Without a "t" the entry goes on where the previous one ended. A given "t" replaces
            // the running time and so also clears its overflow mark.
            if (auto t = unsigned_of(s.attr("t"))) {
                time = *t;
                time_over = false;
            }
            auto d = unsigned_of(s.attr("d"));
            // A zero length would never advance the time and would be a divisor below. The entry's
            // "t" has already taken effect by now.
            if (!d || *d == 0) continue;
            std::uint64_t count = 1;
            std::optional<std::int64_t> r;
            if (auto rv = s.attr("r")) {
                auto rt = text::trim_white_space(*rv);
                std::int64_t n = 0;
                // from_chars refuses a plus sign, so it is removed first; the last condition below
                // keeps "+-3" from passing as -3. An unreadable "r" counts as absent and gives one
                // segment.
                auto digits = rt.starts_with('+') ? rt.substr(1) : rt;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
                if (!digits.empty() && digits != "-" && ec == std::errc() &&
                    end == digits.data() + digits.size() && !(rt.starts_with('+') && digits.starts_with('-')))
                    r = n;
            }
            if (r && *r >= 0) {
                // "r" counts the repeats after the first segment, so r=4 gives 5 segments.
                auto c = add(static_cast<std::uint64_t>(*r), 1);
                if (!c) return std::unexpected(c.error());
                count = *c;
            } else if (r) {
                // A negative "r" repeats up to the next entry's "t" or, without one, to the end of
                // the period. That end is moved by the offset, because timeline times include it.
                std::optional<std::uint64_t> end;
                if (k + 1 < ss.size()) end = unsigned_of(ss[k + 1]->attr("t"));
                if (!end && in.period_duration) {
                    auto scaled = to_integer(*in.period_duration * static_cast<double>(timescale));
                    if (!scaled) return std::unexpected(scaled.error());
                    auto e = add(*scaled, offset);
                    if (!e) return std::unexpected(e.error());
                    end = *e;
                }
                // With no known end, or one not after the current time, the count stays 1.
                if (end && *end > time) {
                    // With time 0, end 10000 and d 4000 the quotient is 2.5, so 3 segments are
                    // made; the last keeps its full length although it passes the end.
                    auto n = to_integer(
                        std::ceil(static_cast<double>(*end - time) / static_cast<double>(*d) - kEpsilon));
                    if (!n) return std::unexpected(n.error());
                    count = std::max<std::uint64_t>(1, *n);
                }
            }
            for (std::uint64_t i = 0; i < count; ++i) {
                // Checked for each segment, so a huge "r" stops as soon as the budget is used up
                // and not after `count` rounds.
                if (full() || time_over || number_over) return std::unexpected(budget_error());
                auto pushed = push_segment(pieces, in, *media, number, time,
                                           static_cast<double>(*d) / static_cast<double>(timescale));
                if (!pushed) return std::unexpected(pushed.error());
                // On overflow the value stays put and the flag makes the next push fail. A later
                // "t" can lift the time mark; nothing lifts the number mark.
                time_over = time > UINT64_MAX - *d;
                number_over = number == UINT64_MAX;
                time += time_over ? 0 : *d;
                number += number_over ? 0 : 1;
            }
        }
        return {};
    }

    auto duration = decimal_of(st.get("duration"));
    // Written as a negation so that a NaN is refused as well.
    if (!duration || !(*duration > 0))
        return std::unexpected(MediaError::parse(
            fmt::format("SegmentTemplate without duration or timeline (representation {})", in.template_id)));
    std::uint64_t count = 0;
    if (auto end_number = unsigned_of(st.get("endNumber"))) {
        // The end number is included: start 1 and end 5 give 4 + 1 = 5 segments. An end before the
        // start gives one.
        auto c = add(*end_number >= start_number ? *end_number - start_number : 0, 1);
        if (!c) return std::unexpected(c.error());
        count = *c;
    } else {
        if (!in.period_duration)
            return std::unexpected(MediaError::parse("cannot count segments: unknown period duration"));
        // A period of 10 s with timescale 1000 and duration 4000 gives 2.5, hence 3 segments. The
        // maximum below makes even a very short period yield one.
        auto n = to_integer(
            std::ceil(*in.period_duration * static_cast<double>(timescale) / *duration - kEpsilon));
        if (!n) return std::unexpected(n.error());
        count = std::max<std::uint64_t>(1, *n);
    }
    // The first test keeps the subtraction in the second from wrapping. Both must come before
    // reserve(), which would otherwise ask for memory for an unchecked count.
    if (pieces.size() > ctx.budget_left || count > ctx.budget_left - pieces.size())
        return std::unexpected(budget_error());
    pieces.reserve(pieces.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto number = add(start_number, i);
        // Worked out from the index and not by adding up, so that fractions do not drift: with
        // duration 1.5, segment 3 starts at trunc(4.5) = 4.
        auto scaled = to_integer(std::trunc(*duration * static_cast<double>(i)));
        if (!number || !scaled) return std::unexpected(budget_error());
        auto time = add(*scaled, offset);
        if (!time) return std::unexpected(time.error());
        auto pushed =
            push_segment(pieces, in, *media, *number, *time, *duration / static_cast<double>(timescale));
        if (!pushed) return std::unexpected(pushed.error());
    }
    return {};
}

std::optional<ByteRange> range_of(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto r = parse_byte_range(*v);
    // An unreadable range is treated like a missing one, which leaves the piece without a range.
    if (!r) return std::nullopt;
    return ByteRange{r->first, r->second};
}

// Makes one piece per SegmentURL, in document order, after an optional initialization piece.
std::expected<void, MediaError> from_list(std::vector<Piece>& pieces, const RepInput& in,
                                          const SegmentAttrs& sl, const Context& ctx) {
    std::optional<double> seconds;
    if (auto d = decimal_of(sl.get("duration")); d && *d > 0) {
        auto scale = decimal_of(sl.get("timescale"));
        // A duration of 10 with timescale 2 gives 5 seconds for each piece. Without a usable
        // duration the length stays unknown.
        seconds = *d / (scale && *scale > 0 ? *scale : 1.0);
    }
    auto join_or_base = [&](std::optional<std::string_view> ref) -> std::expected<Url, MediaError> {
        // An entry without an address means the base itself, as when the segments are byte ranges
        // of one file.
        if (!ref) return in.base;
        return join_url(in.base, *ref);
    };
    if (auto holder = sl.with_child("Initialization")) {
        const auto* init = holder->child("Initialization");
        auto url = join_or_base(init->attr("sourceURL"));
        if (!url) return std::unexpected(url.error());
        pieces.push_back(Piece{std::nullopt, range_of(init->attr("range")), std::move(*url), true});
    }
    // The innermost list that has entries replaces the outer ones; lists of several levels are not
    // joined.
    if (auto holder = sl.with_child("SegmentURL")) {
        for (const auto& c : holder->children) {
            if (c.name != "SegmentURL") continue;
            if (pieces.size() >= ctx.budget_left) return std::unexpected(budget_error());
            auto url = join_or_base(c.attr("media"));
            if (!url) return std::unexpected(url.error());
            pieces.push_back(Piece{seconds, range_of(c.attr("mediaRange")), std::move(*url), false});
        }
    }
    // Catches the initialization piece, which was added without a check and may be the sole one.
    if (pieces.size() > ctx.budget_left) return std::unexpected(budget_error());
    return {};
}

// The kind of a representation: true for audio, false for video, none to skip it.
std::optional<bool> kind_of(const Element& rep, const Element& set) {
    // The clues are tried from the most explicit to the weakest. A content type decides alone: any
    // value but video or audio skips the representation.
    auto content = text::ascii_lower(either(rep, set, "contentType").value_or(""));
    if (!content.empty()) {
        if (content == "video") return false;
        if (content == "audio") return true;
        return std::nullopt;
    }
    auto mime = text::ascii_lower(either(rep, set, "mimeType").value_or(""));
    if (mime.starts_with("video/")) return false;
    if (mime.starts_with("audio/")) return true;
    if (mime.starts_with("text/") || mime.starts_with("image/") || mime.find("ttml") != std::string::npos)
        return std::nullopt;
    auto codecs = either(rep, set, "codecs").value_or("");
    // Video is asked first, so codecs that pass both tests count as video.
    if (has_video_codec(codecs)) return false;
    if (audio_codec(codecs)) return true;
    if (either(rep, set, "width")) return false;
    // A type or codec that is named but not recognised is skipped; with nothing named at all,
    // video is assumed.
    if (!codecs.empty() || !mime.empty()) return std::nullopt;
    return false;
}

Container container_of(const Element& rep, const Element& set) {
    auto mime = text::ascii_lower(either(rep, set, "mimeType").value_or(""));
    if (mime.find("webm") != std::string::npos) return Container::WebM;
    if (mime.find("mp2t") != std::string::npos) return Container::Ts;
    if (mime == "audio/mpeg") return Container::Mp3;
    // Types not recognised above, and a missing one, are taken as MP4.
    return Container::Mp4;
}

std::optional<std::uint32_t> dimension(const Element& rep, const Element& set, std::string_view name) {
    auto v = unsigned_of(rep.attr(name));
    // Unlike either(), this also falls back to the set when the representation's own value is
    // present but not a number.
    if (!v) v = unsigned_of(set.attr(name));
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::string> text_attr(const Element& rep, const Element& set, std::string_view name) {
    if (auto v = either(rep, set, name)) return std::string(*v);
    return std::nullopt;
}

// Works in two passes, because a period's length can depend on the start of the one after it. A
// result stays empty where the manifest does not tell.
std::vector<std::optional<double>> period_durations(const std::vector<const Element*>& periods,
                                                    std::optional<double> manifest_duration) {
    std::size_t n = periods.size();
    std::vector<std::optional<double>> starts(n), own(n), out(n);
    for (std::size_t k = 0; k < n; ++k) {
        own[k] = duration_of(periods[k]->attr("duration"));
        auto start = duration_of(periods[k]->attr("start"));
        if (k == 0) {
            starts[k] = start.value_or(0);
        } else if (start) {
            starts[k] = start;
        } else if (starts[k - 1] && own[k - 1]) {
            // A period without a start follows the one before it, which needs that period's start
            // and stated length.
            starts[k] = *starts[k - 1] + *own[k - 1];
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        // A stated length wins over the gap between starts. With starts 0 and 30, no stated
        // lengths and a manifest of 90 s, the lengths are 30 and 60.
        std::optional<double> d = own[k];
        if (!d && starts[k]) {
            if (k + 1 < n) {
                if (starts[k + 1]) d = *starts[k + 1] - *starts[k];
            } else if (manifest_duration) {
                d = *manifest_duration - *starts[k];
            }
        }
        // Zero or negative lengths, as from starts out of order, become unknown.
        if (d && *d > 0) out[k] = d;
    }
    return out;
}

// Goes through the period twice: first to collect the ids in use, then to build the
// representations. On an error nothing is added to `dash`, but the budget already spent stays
// spent.
std::expected<void, MediaError> read_period(Dash& dash, Context& ctx, const Element& period,
                                            std::size_t p_index, const Url& manifest_base,
                                            std::optional<double> duration) {
    DashPeriod out;
    out.duration = duration;
    auto period_base = base_url(manifest_base, period);
    // Every id the period's representations bring, so that a repeat made unique never takes one of them.
    std::unordered_set<std::string> taken;
    {
        std::size_t a = 0;
        for (const auto& set : period.children) {
            if (set.name != "AdaptationSet") continue;
            std::size_t r = 0;
            for (const auto& rep : set.children) {
                if (rep.name != "Representation") continue;
                // The index also counts representations that are skipped, and the second pass does
                // the same, so both passes make up the same id for one without its own, such as
                // p0a1r2.
                auto this_r = r++;
                if (!kind_of(rep, set)) continue;
                auto raw = rep.attr("id");
                taken.insert(raw ? std::string(*raw) : fmt::format("p{}a{}r{}", p_index, a, this_r));
            }
            ++a;
        }
    }
    std::map<std::string, std::uint64_t> seen;
    // Ids already handed out, including those made unique by a suffix.
    std::unordered_set<std::string> given;
    std::size_t a_index = 0;
    for (const auto& set : period.children) {
        if (set.name != "AdaptationSet") continue;
        auto set_base = base_url(period_base, set);
        std::optional<std::string> label;
        if (auto l = set.child("Label")) {
            auto t = text::trim_white_space(l->text);
            if (!t.empty()) label = std::string(t);
        }
        bool main = std::any_of(set.children.begin(), set.children.end(), [](const Element& c) {
            return c.name == "Role" && c.attr("value") == std::optional<std::string_view>("main");
        });
        std::size_t r_index = 0;
        for (const auto& rep : set.children) {
            if (rep.name != "Representation") continue;
            auto this_r = r_index++;
            auto kind = kind_of(rep, set);
            if (!kind) continue;
            DashRep r;
            auto raw_id = rep.attr("id");
            std::string id =
                raw_id ? std::string(*raw_id) : fmt::format("p{}a{}r{}", p_index, a_index, this_r);
            auto& n = seen[id];
            // The first holder keeps its id. A second "v" becomes "v_2", or "v_3" when some
            // representation of the period already brings "v_2".
            r.id = ++n == 1 ? id : fmt::format("{}_{}", id, n);
            while (n > 1 && (taken.contains(r.id) || given.contains(r.id)))
                r.id = fmt::format("{}_{}", id, ++n);
            given.insert(r.id);
            RepInput in{&period, &set,    &rep, std::string(raw_id.value_or("")), base_url(set_base, rep),
                        0,       duration};
            // An unreadable bandwidth stays unknown in the result but is written as 0 into
            // addresses.
            r.bandwidth = unsigned_of(rep.attr("bandwidth"));
            in.bandwidth = r.bandwidth.value_or(0);

            const char* kinds[] = {"SegmentTemplate", "SegmentList", "SegmentBase"};
            std::optional<std::string_view> addressing;
            // The nearest level wins, and on one level the order of `kinds` does. Once chosen, the
            // attributes of that kind of element are still merged from all three levels.
            for (const Element* level : {&rep, &set, &period}) {
                for (auto k : kinds)
                    if (!addressing && level->child(k)) addressing = k;
            }
            if (addressing == std::optional<std::string_view>("SegmentTemplate")) {
                auto got =
                    from_template(r.pieces, in, segment_attrs("SegmentTemplate", {&period, &set, &rep}), ctx);
                if (!got) return std::unexpected(got.error());
            } else if (addressing == std::optional<std::string_view>("SegmentList")) {
                auto got = from_list(r.pieces, in, segment_attrs("SegmentList", {&period, &set, &rep}), ctx);
                if (!got) return std::unexpected(got.error());
            } else {
                // With SegmentBase or no segment element at all, the representation is one piece:
                // the whole resource at its base address.
                if (ctx.budget_left == 0) return std::unexpected(budget_error());
                r.pieces.push_back(Piece{std::nullopt, std::nullopt, in.base, false});
            }
            if (r.pieces.size() > ctx.budget_left) return std::unexpected(budget_error());
            // The check above keeps this unsigned subtraction from wrapping.
            ctx.budget_left -= r.pieces.size();

            r.width = dimension(rep, set, "width");
            r.height = dimension(rep, set, "height");
            r.codecs = text_attr(rep, set, "codecs");
            r.lang = text_attr(rep, set, "lang");
            r.label = label;
            r.is_audio = *kind;
            r.main = main;
            r.container = container_of(rep, set);
            out.reps.push_back(std::move(r));
        }
        ++a_index;
    }
    dash.periods.push_back(std::move(out));
    return {};
}

}  // namespace

// Replaces the $...$ identifiers in one pass from left to right; inserted text is not searched
// again.
std::string expand_template(std::string_view tmpl, std::string_view rep_id, std::uint64_t number,
                            std::uint64_t time, std::uint64_t bandwidth) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        auto open = tmpl.find('$', i);
        if (open == std::string_view::npos) break;
        auto close = tmpl.find('$', open + 1);
        // A dollar sign without a partner ends the search, and the rest is copied unchanged after
        // the loop.
        if (close == std::string_view::npos) break;
        out.append(tmpl.substr(i, open - i));
        i = close + 1;
        auto ident = tmpl.substr(open + 1, close - open - 1);
        // "$$" stands for one literal dollar sign.
        if (ident.empty()) {
            out += '$';
            continue;
        }
        auto pct = ident.find('%');
        auto name = ident.substr(0, pct);
        std::optional<std::uint64_t> value;
        if (name == "RepresentationID") {
            // A width given after this name is ignored, as the id is text.
            out.append(rep_id);
            continue;
        }
        if (name == "Number") value = number;
        if (name == "Time") value = time;
        if (name == "Bandwidth") value = bandwidth;
        if (!value) {
            // Unknown identifiers are kept as written, with both dollar signs.
            out.append(tmpl.substr(open, close - open + 1));
            continue;
        }
        auto digits = std::to_string(*value);
        if (pct != std::string_view::npos && ident.ends_with('d')) {
            // For "Number%05d" the '%' is at 6 and the size is 10, so 2 characters, "05", are cut
            // out. The zeros are dropped, the width is 5, and 7 becomes "00007".
            auto w = ident.substr(pct + 1, ident.size() - pct - 2);
            while (w.starts_with('0')) w.remove_prefix(1);
            std::uint64_t width = 0;
            auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), width);
            if (w.empty() || ec != std::errc() || end != w.data() + w.size()) width = 0;
            // The cap keeps a manifest from asking for enormous padding. Longer numbers are never
            // cut, as the width is a minimum.
            width = std::min<std::uint64_t>(width, 32);
            if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        }
        out += digits;
    }
    out.append(tmpl.substr(i));
    return out;
}

Variant DashRep::to_variant() const {
    Variant v;
    v.id = id;
    v.label = is_audio ? audio_label(label, lang, codecs, bandwidth.has_value(), bandwidth.value_or(0))
                       : video_label(height, bandwidth.has_value(), bandwidth.value_or(0), codecs);
    v.width = width;
    v.height = height;
    v.bandwidth = bandwidth;
    v.codecs = codecs;
    return v;
}

// The pointers lead into `reps` and hold only while that vector is left unchanged.
std::vector<const DashRep*> DashPeriod::ranked(bool is_audio) const {
    std::vector<const DashRep*> out;
    for (const auto& r : reps)
        if (r.is_audio == is_audio) out.push_back(&r);
    std::stable_sort(out.begin(), out.end(), [](const DashRep* a, const DashRep* b) {
        auto key = [](const DashRep* r) {
            return std::tuple{r->main, r->height.value_or(0), r->bandwidth.value_or(0)};
        };
        // Best first: the main role outweighs height, and height outweighs bandwidth, so a main
        // 720 comes before a 1080 that is not main. Unknown values count as 0, and the stable sort
        // leaves ties in manifest order.
        return key(a) > key(b);
    });
    return out;
}

namespace {

bool any_of_kind(const Dash& d, bool is_audio) {
    return std::any_of(d.periods.begin(), d.periods.end(), [&](const DashPeriod& p) {
        return std::any_of(p.reps.begin(), p.reps.end(),
                           [&](const DashRep& r) { return r.is_audio == is_audio; });
    });
}

// The first period that has this kind speaks for the whole manifest; representations found only in
// later periods are not listed.
std::vector<Variant> first_ranking(const Dash& d, bool is_audio) {
    for (const auto& p : d.periods) {
        auto ranked = p.ranked(is_audio);
        if (ranked.empty()) continue;
        std::vector<Variant> out;
        for (const auto* r : ranked) out.push_back(r->to_variant());
        return out;
    }
    return {};
}

}  // namespace

std::vector<Variant> Dash::variants() const {
    // In a manifest without video the audio representations are the variants.
    return first_ranking(*this, !any_of_kind(*this, false));
}

std::vector<Variant> Dash::audio() const {
    // Without video, variants() already lists the audio, so it is not offered a second time here.
    if (!any_of_kind(*this, false)) return {};
    return first_ranking(*this, true);
}

// Finds an anchor representation first, then walks the periods and adds the pieces of the anchor
// or its best counterpart. Name, container, bandwidth and codecs are set once and not per period.
std::optional<Track> Dash::track(bool is_audio, std::optional<std::string_view> id,
                                 std::string_view name) const {
    std::optional<std::size_t> anchor_period;
    std::size_t place = 0;
    const DashRep* anchor = nullptr;
    for (std::size_t k = 0; k < periods.size() && !anchor; ++k) {
        auto ranked = periods[k].ranked(is_audio);
        if (id) {
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                if (ranked[i]->id == *id) {
                    anchor = ranked[i];
                    place = i;
                    anchor_period = k;
                    break;
                }
            }
        } else if (!ranked.empty()) {
            // Without an id the best of the first period that has this kind is the anchor, and
            // `place` stays 0.
            anchor = ranked.front();
            anchor_period = k;
        }
    }
    if (!anchor) return std::nullopt;
    Track t;
    t.name = name;
    t.container = anchor->container;
    t.bandwidth = anchor->bandwidth;
    t.codecs = anchor->codecs;
    const Piece* last_init = nullptr;
    for (std::size_t k = 0; k < periods.size(); ++k) {
        const DashRep* chosen = nullptr;
        if (k == *anchor_period) {
            chosen = anchor;
        } else {
            auto ranked = periods[k].ranked(is_audio);
            // A period without this kind adds nothing to the track.
            if (ranked.empty()) continue;
            auto same = std::find_if(ranked.begin(), ranked.end(),
                                     [&](const DashRep* r) { return r->id == anchor->id; });
            // The same id is preferred, else the same rank, limited to what exists: place 2 in a
            // period with two candidates takes index 1.
            chosen = same != ranked.end() ? *same : ranked[std::min(place, ranked.size() - 1)];
        }
        for (const auto& piece : chosen->pieces) {
            if (piece.init) {
                // Periods that go on with the same initialization carry it once. The comparison is
                // with the last one kept, so A, B, A keeps three.
                if (last_init && *last_init == piece) continue;
                // Points into the manifest's own pieces and not into t.pieces, whose elements move
                // when it grows.
                last_init = &piece;
            }
            t.pieces.push_back(piece);
        }
    }
    return t;
}

std::expected<Dash, MediaError> parse(std::string_view text, const common::url::Url& manifest_address) {
    auto root = xml::parse(text);
    // The manifest's pieces share one address table.
    PieceUrl::Scope addresses;
    if (!root) return std::unexpected(MediaError::parse(root.error()));
    if (root->name != "MPD")
        return std::unexpected(
            MediaError::parse(fmt::format("not a DASH manifest (root element <{}>)", root->name)));
    Dash dash;
    // A missing type counts as not live.
    dash.live = text::iequals(text::trim_white_space(root->attr("type").value_or("")), "dynamic");
    auto manifest_duration = duration_of(root->attr("mediaPresentationDuration"));
    // One such element at any depth marks the whole manifest.
    dash.encrypted = has_descendant(*root, "ContentProtection");
    auto base = base_url(manifest_address, *root);
    // These point into `root`, which therefore has to live until the periods have been read.
    std::vector<const Element*> periods;
    for (const auto& c : root->children)
        if (c.name == "Period") periods.push_back(&c);
    auto durations = period_durations(periods, manifest_duration);
    Context ctx;
    for (std::size_t k = 0; k < periods.size(); ++k) {
        // The first failing period fails the whole parse; no partial result is returned.
        auto r = read_period(dash, ctx, *periods[k], k, base, durations[k]);
        if (!r) return std::unexpected(r.error());
    }
    // The manifest's own duration wins. The sum is used only when every period's length is known,
    // as it would otherwise come out too short.
    if (manifest_duration) {
        dash.duration = manifest_duration;
    } else if (!durations.empty() &&
               std::all_of(durations.begin(), durations.end(), [](auto d) { return d.has_value(); })) {
        double sum = 0;
        for (auto d : durations) sum += *d;
        if (sum > 0) dash.duration = sum;
    }
    // Cleared last, because the period lengths were still needed to count the segments of a live
    // manifest.
    if (dash.live) dash.duration.reset();
    return dash;
}

}  // namespace jorv::media::dash
