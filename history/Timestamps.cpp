// SPDX-License-Identifier: MIT
#include "history/Timestamps.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "history/History.h"
#include "history/HistoryPlace.h"

namespace {

using namespace std::chrono;

// Exactly `count` decimal digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t count)
{
    // A field that runs past the end is refused before any byte is read. Example:
    // Digits("2026-12-16", 5, 2) gives 12, and a sign, space or any other non-digit gives nullopt.
    if (pos + count > s.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

}  // namespace

std::string WallClockIso(system_clock::time_point t)
{
    // floor, not duration_cast: a time before 1970 must not round towards it.
    const auto ms = floor<milliseconds>(t.time_since_epoch());
    // Worked example: one millisecond before 1970 gives ms = -1. Flooring to days gives day -1, so
    // the date is 1969-12-31 and the time of day is 86399999 ms, printed as 23:59:59.999Z.
    const auto day = floor<days>(ms);
    const year_month_day ymd{sys_days{day}};
    const hh_mm_ss<milliseconds> tod{ms - day};
    char text[40];
    // For years 0 to 9999 this text is always 24 characters long, which is the length
    // IsWallClockIso checks for.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()),
                  int(tod.subseconds().count()));
    return text;
}

namespace history {

namespace {

struct ParsedTime {
    year_month_day date;
    milliseconds timeOfDay{0};
    std::optional<minutes> offset;  // none: no zone given
};

// "YYYY-MM-DD[(T| )HH:MM[:SS[.f...]]][Z|±HH:MM]"; `loose` allows the space and the missing seconds.
std::optional<ParsedTime> ParseParts(std::string_view s, bool loose)
{
    const auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
    if (!y || !mo || !d || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    ParsedTime out;
    // ok() refuses a day the month does not have, such as 2026-02-30, even though its digits
    // passed.
    out.date = year_month_day{year{*y}, month(unsigned(*mo)), day(unsigned(*d))};
    if (!out.date.ok())
        return std::nullopt;
    // A bare date means midnight, with no zone.
    if (s.size() == 10)
        return out;

    const auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2);
    // Index 10 must be 'T', or a space when loose. Hours above 23 and minutes above 59 are
    // refused, so 24:00 never parses.
    if (!(s[10] == 'T' || (loose && s[10] == ' ')) || !h || !mi || s[13] != ':' || *h > 23 || *mi > 59)
        return std::nullopt;
    out.timeOfDay = hours{*h} + minutes{*mi};
    size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
        const auto sec = Digits(s, 17, 2);
        if (!sec || *sec > 59)
            return std::nullopt;
        out.timeOfDay += seconds{*sec};
        pos = 19;
        if (pos < s.size() && s[pos] == '.') {
            const size_t first = ++pos;
            int ms = 0;
            // Every digit of the fraction is consumed, but only the first three are kept: ".12345"
            // gives 123, and the rest is dropped.
            for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
                if (pos - first < 3)
                    ms = ms * 10 + (s[pos] - '0');
            if (pos == first)
                return std::nullopt;
            // Fewer than three digits are scaled up: ".1" becomes 100 ms and ".12" becomes 120 ms.
            for (size_t n = pos - first; n < 3; ++n)
                ms *= 10;
            out.timeOfDay += milliseconds{ms};
        }
    } else if (!loose) {
        return std::nullopt;
    }

    if (pos == s.size())
        return out;
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
        out.offset = minutes{0};
        return out;
    }
    // An offset is exactly a sign, HH, ':' and MM, and it must end the text: "+05:30" gives 330
    // minutes and "-05:30" gives -330.
    if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
        const auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59)
            return std::nullopt;
        const minutes offset = hours{*oh} + minutes{*om};
        out.offset = s[pos] == '+' ? offset : -offset;
        return out;
    }
    return std::nullopt;
}

// Local time = UTC + offset, so UTC = local time - offset.
Millis InZone(const ParsedTime& p, minutes offset)
{
    // Example: 12:00 at +01:00 gives 11:00 UTC, and 12:00 at -05:30 gives 17:30 UTC.
    return Millis{sys_days{p.date}} + p.timeOfDay - offset;
}

}  // namespace

std::optional<Millis> ParseIsoTime(std::string_view s)
{
    const auto p = ParseParts(s, false);
    if (!p)
        return std::nullopt;
    // Strict text with no zone is read as UTC.
    return InZone(*p, p->offset.value_or(minutes{0}));
}

std::optional<Millis> ParseUserTime(std::string_view s)
{
    const auto p = ParseParts(s, true);
    if (!p)
        return std::nullopt;
    if (p->offset)
        return InZone(*p, *p->offset);
    // The system's rules for the zone, daylight saving time included.
    const auto secondsOfDay = floor<seconds>(p->timeOfDay);
    const hh_mm_ss<seconds> tod{secondsOfDay};
    std::tm tm{};
    tm.tm_year = int(p->date.year()) - 1900;
    tm.tm_mon = int(unsigned(p->date.month())) - 1;
    tm.tm_mday = int(unsigned(p->date.day()));
    tm.tm_hour = int(tod.hours().count());
    tm.tm_min = int(tod.minutes().count());
    tm.tm_sec = int(tod.seconds().count());
    // With -1, mktime decides from the system's rules whether daylight saving time applies at that
    // local time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1))
        return std::nullopt;
    // mktime works in whole seconds, so the milliseconds left out of tm are added back here.
    return Millis{seconds{t}} + (p->timeOfDay - secondsOfDay);
}

std::optional<Millis> ParseUserTimeEnd(std::string_view s)
{
    const auto p = ParseParts(s, true);
    // Anything other than a bare date ends where it starts, through ParseUserTime. Text that
    // ParseParts refuses gives nullopt.
    if (!p || s.size() != 10)
        return p ? ParseUserTime(s) : std::nullopt;
    // A day ends where the next begins, in local time: 23 or 25 hours on a day the clocks change.
    const year_month_day next{sys_days{p->date} + days{1}};
    char text[16];
    // Example: 2026-12-31 gives the text 2027-01-01, which ParseUserTime then reads as local
    // midnight.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(next.year()), unsigned(next.month()), unsigned(next.day()));
    return ParseUserTime(text);
}

std::string LocalIso(const std::string& wallClockIso)
{
    const auto t = ParseIsoTime(wallClockIso);
    if (!t)
        return wallClockIso;
    // The whole seconds go to the local-time conversion; the 0 to 999 ms remainder is printed
    // separately.
    const auto secs = floor<seconds>(*t);
    std::tm local{};
    // When the local time cannot be had, the stored text is returned unchanged.
    if (!LocalTimeOf(secs.time_since_epoch().count(), local))
        return wallClockIso;
    const int y = local.tm_year + 1900, mo = local.tm_mon + 1, d = local.tm_mday;
    const int h = local.tm_hour, mi = local.tm_min, s = local.tm_sec;
    const year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
    const auto localAsUtc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    // The offset is the local clock read as if it were UTC, minus the real UTC. Example: 15:14:15
    // local at 14:14:15 UTC gives +60 minutes.
    const auto offset = floor<minutes>(localAsUtc - secs);
    const auto ms = (*t - secs).count();
    // The sign is printed apart from the magnitude, which is split into hours and minutes: -330
    // prints as "-05:30".
    const long long off = std::abs(offset.count());
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02lld:%02lld", y, mo, d, h, mi, s, int(ms),
                  offset.count() < 0 ? '-' : '+', off / 60, off % 60);
    return text;
}

bool IsWallClockIso(std::string_view text)
{
    if (text.size() != 24)
        return false;
    const auto t = ParseIsoTime(text);
    // The round trip refuses any other form that still parses: the 24-character
    // "2026-12-16T15:14:15.1234" has no 'Z' and formats differently.
    return t && WallClockIso(*t) == text;
}

}  // namespace history
