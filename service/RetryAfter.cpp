/*
 * Turns the text of a Retry-After value into a number of seconds, or into nothing when the text
 * does not follow an accepted form exactly. A value that starts with a digit is summed as seconds;
 * other text goes through up to three date readers, each filling a Fields with plain numbers
 * through a Reader, and toTime then checks those numbers against the calendar. The current time is
 * passed in, so nothing is kept between calls.
 */
#include "service/RetryAfter.h"

#include <array>
#include <cstdint>

namespace torvane::RetryAfter {
namespace {

using namespace std::chrono;

// The position is the value: oneOf returns the index, so Monday must stay first here and January
// first in months. No name may be a prefix of another in its table, since the first match wins.
constexpr std::array<std::string_view, 7> shortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII digits only, whatever the locale, and well defined for a negative char, which std::isdigit
// is not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A left-to-right reader that fails once and stays failed.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return text_.empty(); }

    void literal(std::string_view expected) {
        if (ok_ && text_.starts_with(expected)) {
            text_.remove_prefix(expected.size());
        } else {
            ok_ = false;
        }
    }
    // Exactly `count` digits.
    int number(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!ok_ || text_.empty() || !isDigit(text_.front())) {
                ok_ = false;
                return 0;
            }
            value = value * 10 + (text_.front() - '0');
            text_.remove_prefix(1);
        }
        return value;
    }
    template <std::size_t N>
    int oneOf(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (ok_ && text_.starts_with(names[i])) {
                text_.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return -1;
    }
    // asctime pads a one-digit day with a space: " 6" or "16".
    int paddedDay() {
        if (ok_ && text_.starts_with(' ')) {
            text_.remove_prefix(1);
            return number(1);
        }
        return number(2);
    }

private:
    std::string_view text_;
    bool ok_ = true;
};

struct Fields {
    int weekday = 0;  // 0 = Monday
    int year = 0;
    int month = 0;  // 0 = January
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

void readTime(Reader& in, Fields& f) {
    f.hour = in.number(2);
    in.literal(":");
    f.minute = in.number(2);
    in.literal(":");
    f.second = in.number(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> imfFixdate(std::string_view text) {
    Reader in(text);
    Fields f;
    f.weekday = in.oneOf(shortDays);
    in.literal(", ");
    f.day = in.number(2);
    in.literal(" ");
    f.month = in.oneOf(months);
    in.literal(" ");
    f.year = in.number(4);
    in.literal(" ");
    readTime(in, f);
    in.literal(" GMT");
    // One test of ok() covers all the steps above, so the 0 or -1 a failed read returns never
    // leaves this function. atEnd() refuses text left over after a good date.
    if (!in.ok() || !in.atEnd()) return std::nullopt;
    return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year that would lie more than
// 50 years ahead of the current one belongs to the previous century.
std::optional<Fields> rfc850(std::string_view text, int currentYear) {
    Reader in(text);
    Fields f;
    f.weekday = in.oneOf(longDays);
    in.literal(", ");
    f.day = in.number(2);
    in.literal("-");
    f.month = in.oneOf(months);
    in.literal("-");
    int yy = in.number(2);
    in.literal(" ");
    readTime(in, f);
    in.literal(" GMT");
    if (!in.ok() || !in.atEnd()) return std::nullopt;
    // With currentYear 2024, yy 94 gives 2094, which is past 2074 and so becomes 1994; yy 74 gives
    // 2074, which is not past the limit and stays.
    int year = currentYear - currentYear % 100 + yy;
    if (year > currentYear + 50) year -= 100;
    f.year = year;
    return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> asctime(std::string_view text) {
    Reader in(text);
    Fields f;
    f.weekday = in.oneOf(shortDays);
    in.literal(" ");
    f.month = in.oneOf(months);
    in.literal(" ");
    f.day = in.paddedDay();
    in.literal(" ");
    readTime(in, f);
    in.literal(" ");
    f.year = in.number(4);
    if (!in.ok() || !in.atEnd()) return std::nullopt;
    return f;
}

std::optional<sys_seconds> toTime(const Fields& f) {
    // 60 admits a leap second; it reads as the next minute's first second.
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)}, day{static_cast<unsigned>(f.day)}};
    // The readers check only the number of digits, so a 30 February gets this far. The conversion
    // to sys_days would quietly turn it into a day in March.
    if (!date.ok()) return std::nullopt;
    sys_days days{date};
    // A weekday that disagrees with the date marks a date that was made up.
    if (weekday{days}.iso_encoding() != static_cast<unsigned>(f.weekday + 1)) return std::nullopt;
    return sys_seconds{days} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

}  // namespace

std::optional<sys_seconds> parseHTTPDate(std::string_view text, sys_seconds now) {
    text = trimmed(text);
    // The first form that matches is final: if toTime rejects its numbers, no other form is tried.
    // "Sunday, " cannot pass as a short form, because after "Sun" neither reader finds the
    // separator it needs. The current year is worked out last, as only the RFC 850 form uses it.
    if (auto f = imfFixdate(text)) return toTime(*f);
    if (auto f = asctime(text)) return toTime(*f);
    int currentYear = static_cast<int>(year_month_day{floor<days>(now)}.year());
    if (auto f = rfc850(text, currentYear)) return toTime(*f);
    return std::nullopt;
}

std::optional<seconds> parse(std::string_view value, sys_seconds now) {
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    if (isDigit(value.front())) {
        std::uint64_t total = 0;
        // One non-digit refuses the whole value, so "120 s" gives nullopt. "86400" climbs to 8640,
        // is replaced by 3601, becomes 36010, is replaced again, and leaves as the cap of 3600.
        for (char c : value) {
            if (!isDigit(c)) return std::nullopt;
            total = total * 10 + static_cast<std::uint64_t>(c - '0');
            // Past the cap the exact figure no longer matters (and cannot overflow).
            if (total > static_cast<std::uint64_t>(maximumWait.count())) total = maximumWait.count() + 1;
        }
        return std::min(seconds{static_cast<seconds::rep>(total)}, maximumWait);
    }
    auto date = parseHTTPDate(value, now);
    if (!date) return std::nullopt;
    // Returning here keeps the difference below positive, so a past date cannot produce a negative
    // wait.
    if (*date <= now) return seconds{0};
    return std::min(duration_cast<seconds>(*date - now), maximumWait);
}

}  // namespace torvane::RetryAfter
