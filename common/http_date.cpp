/*
 * Reads HTTP dates with a cursor, Reader, that moves left to right and does not step back.
 * parse_http_date tells the forms apart by what it meets: a leading digit means no weekday, a
 * weekday without a comma means asctime, and a dash after the day means the RFC 850 form. The
 * parts go to instant, which checks them against the calendar and applies the zone offset.
 * retry_after tries a plain count of seconds first, then rebuilds the date without its weekday and
 * passes it to parse_http_date.
 */
#include "common/http_date.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace jorv::common {

namespace {

// Sunday comes first so that an index equals weekday::c_encoding(), which instant compares it
// with. Upper case, because Reader::word() returns its text that way.
constexpr std::array<std::string_view, 7> kWeekdays = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {"SUNDAY",   "MONDAY", "TUESDAY", "WEDNESDAY",
                                                           "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool at_end() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool peek_digit() const {
        return i_ < s_.size() && text::is_ascii_digit(static_cast<unsigned char>(s_[i_]));
    }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    // Takes the letters at the cursor, perhaps none, and folds them to upper case, so names match
    // in any case. An empty result is no error here; it is refused when looked up among the names.
    std::string word() {
        std::size_t b = i_;
        while (i_ < s_.size() && text::is_ascii_alpha(static_cast<unsigned char>(s_[i_]))) ++i_;
        return text::ascii_upper(s_.substr(b, i_ - b));
    }
    // Between min and max digits, and no digit right after them.
    std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
        std::size_t b = i_;
        int v = 0;
        while (peek_digit() && i_ - b < max_digits) v = v * 10 + (s_[i_++] - '0');
        // With bounds 1 and 2, "123" takes 12, sees another digit and refuses, rather than leaving
        // the 3 for the next part. The cursor is not put back on refusal, so callers give up then.
        if (i_ - b < min_digits || peek_digit()) return std::nullopt;
        return v;
    }
    std::size_t pos() const { return i_; }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

std::optional<unsigned> month_of(const std::string& w) {
    auto it = std::find(kMonths.begin(), kMonths.end(), w);
    if (it == kMonths.end()) return std::nullopt;
    return static_cast<unsigned>(it - kMonths.begin() + 1);
}

struct Clock {
    int hour = 0, minute = 0, second = 0;
};

// "hh:mm" or "hh:mm:ss".
std::optional<Clock> read_clock(Reader& r) {
    Clock c;
    auto hour = r.number(2, 2);
    if (!hour || !r.take(':')) return std::nullopt;
    auto minute = r.number(2, 2);
    if (!minute) return std::nullopt;
    c.hour = *hour;
    c.minute = *minute;
    if (r.take(':')) {
        auto sec = r.number(2, 2);
        if (!sec) return std::nullopt;
        c.second = *sec;
    }
    // Second 60 is let through for a leap second. number() reads no sign, so no lower bounds are
    // needed.
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    return c;
}

std::optional<std::chrono::sys_seconds> instant(int year, unsigned month, int day, const Clock& c,
                                                int offset_minutes, std::optional<unsigned> weekday) {
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                       std::chrono::day(static_cast<unsigned>(day))};
    // Refuses days the calendar lacks, such as 30 February, before the conversion to sys_days,
    // which would not keep such a date as written.
    if (!ymd.ok()) return std::nullopt;
    sys_days days(ymd);
    if (weekday && std::chrono::weekday(days).c_encoding() != *weekday) return std::nullopt;
    // A leap second lands on the next second, as the time arithmetic has no place for it.
    return sys_seconds(days) + hours(c.hour) + minutes(c.minute) + seconds(c.second) -
           minutes(offset_minutes);
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    Reader r(text::trim_white_space(text));
    r.skip_ws();
    std::optional<unsigned> weekday;
    if (!r.peek_digit()) {
        std::string w = r.word();
        auto shortw = std::find(kWeekdays.begin(), kWeekdays.end(), w);
        auto longw = std::find(kLongWeekdays.begin(), kLongWeekdays.end(), w);
        if (shortw != kWeekdays.end())
            weekday = static_cast<unsigned>(shortw - kWeekdays.begin());
        else if (longw != kLongWeekdays.end())
            weekday = static_cast<unsigned>(longw - kLongWeekdays.begin());
        else
            return std::nullopt;
        r.skip_ws();
        // Without a comma only asctime remains, and that form has short weekday names, so "Sunday"
        // with no comma after it is refused.
        if (!r.take(',')) {
            // asctime: "Sun Nov  6 08:49:37 1994", always in GMT.
            if (shortw == kWeekdays.end()) return std::nullopt;
            auto month = month_of(r.word());
            if (!month) return std::nullopt;
            r.skip_ws();
            auto day = r.number(1, 2);
            if (!day) return std::nullopt;
            r.skip_ws();
            auto clock = read_clock(r);
            if (!clock) return std::nullopt;
            r.skip_ws();
            auto year = r.number(4, 4);
            if (!year) return std::nullopt;
            r.skip_ws();
            if (!r.at_end()) return std::nullopt;
            return instant(*year, *month, *day, *clock, 0, weekday);
        }
        r.skip_ws();
    }
    auto day = r.number(1, 2);
    if (!day) return std::nullopt;
    // RFC 850 writes "06-Nov-94"; RFC 2822 "6 Nov 1994".
    bool dashed = r.take('-');
    if (!dashed) r.skip_ws();
    auto month = month_of(r.word());
    if (!month) return std::nullopt;
    if (dashed ? !r.take('-') : false) return std::nullopt;
    if (!dashed) r.skip_ws();
    std::size_t year_start = r.pos();
    auto yr = r.number(2, 4);
    if (!yr) return std::nullopt;
    int year = *yr;
    // The digits are counted because the value alone cannot tell "94" from "0094", which stays the
    // year 94. Two digits pivot at 50: 49 is 2049, 50 is 1950. Three count from 1900, so 103 is
    // 2003.
    std::size_t year_digits = r.pos() - year_start;
    if (year_digits == 2)
        year += year < 50 ? 2000 : 1900;
    else if (year_digits == 3)
        year += 1900;
    r.skip_ws();
    auto clock = read_clock(r);
    if (!clock) return std::nullopt;
    r.skip_ws();
    int offset_minutes = 0;
    if (r.peek('+') || r.peek('-')) {
        int sign = r.take('-') ? -1 : (r.take('+'), 1);
        auto hhmm = r.number(4, 4);
        if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
        // "-0530" gives sign -1 and 530, so -(5 * 60 + 30) = -330; instant subtracts that, which
        // puts the UTC time five and a half hours after the one written.
        offset_minutes = sign * ((*hhmm / 100) * 60 + *hhmm % 100);
    } else {
        std::string zone = r.word();
        static constexpr std::pair<std::string_view, int> zones[] = {
            {"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
            {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
        };
        bool known = false;
        for (const auto& [name, hours] : zones) {
            if (zone == name) {
                offset_minutes = hours * 60;
                known = true;
            }
        }
        // Military letters carry no reliable offset; RFC 2822 reads them as -0000.
        if (!known && !(zone.size() == 1 && zone != "J")) return std::nullopt;
    }
    r.skip_ws();
    if (!r.at_end()) return std::nullopt;
    return instant(year, *month, *day, *clock, offset_minutes, weekday);
}

namespace {

std::vector<std::string_view> fields_of(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
    auto trimmed = text::trim_white_space(value);
    if (auto seconds = text::decimal_u64(trimmed)) return seconds;
    auto fields = fields_of(trimmed);
    // IMF-fixdate splits into six fields, RFC 850 into four and asctime into five, so the last two
    // are refused here. Unlike the zone names in parse_http_date, GMT must be in upper case.
    if (fields.size() != 6 || fields[5] != "GMT") return std::nullopt;
    // The weekday is not examined: the date is read from the five fields after it.
    std::string date;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (i > 1) date += ' ';
        date += fields[i];
    }
    auto at = parse_http_date(date);
    if (!at) return std::nullopt;
    // In whole seconds: the clock's own unit spans only the years 1678 to 2262, and a date beyond them
    // would wrap. Rounding now up keeps the count of whole seconds left.
    auto left = (*at - std::chrono::ceil<std::chrono::seconds>(now)).count();
    // At 10:00:03.4 a date of 10:00:10 gives 6, as now rounds up to 10:00:04. The sign is tested
    // before the cast, since a negative count would become a huge unsigned one.
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

}  // namespace jorv::common
