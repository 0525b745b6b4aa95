// SPDX-License-Identifier: MIT
#include "history/Timestamps.h"

#include <cstdio>

#include "history/History.h"

namespace {

using namespace std::chrono;

// Exactly `count` decimal digits at `pos`.
std::optional<int> Digits(std::string_view s, size_t pos, size_t count)
{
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
    const auto day = floor<days>(ms);
    const year_month_day ymd{sys_days{day}};
    const hh_mm_ss<milliseconds> tod{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()), int(tod.seconds().count()),
                  int(tod.subseconds().count()));
    return text;
}

namespace history {

std::optional<Millis> ParseIsoTime(std::string_view s)
{
    const auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
    if (!y || !mo || !d || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    const year_month_day ymd{year{*y}, month(unsigned(*mo)), day(unsigned(*d))};
    if (!ymd.ok())
        return std::nullopt;
    Millis t{sys_days{ymd}};
    if (s.size() == 10)
        return t;

    const auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
    if (s[10] != 'T' || !h || !mi || !sec || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (*h > 23 || *mi > 59 || *sec > 59)
        return std::nullopt;
    t += hours{*h} + minutes{*mi} + seconds{*sec};

    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        const size_t first = ++pos;
        int ms = 0;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos)
            if (pos - first < 3)
                ms = ms * 10 + (s[pos] - '0');
        if (pos == first)
            return std::nullopt;
        for (size_t n = pos - first; n < 3; ++n)
            ms *= 10;
        t += milliseconds{ms};
    }

    if (pos == s.size())
        return t;
    if (s[pos] == 'Z' && pos + 1 == s.size())
        return t;
    if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
        const auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59)
            return std::nullopt;
        const minutes offset = hours{*oh} + minutes{*om};
        // Local time = UTC + offset, so UTC = local time - offset.
        return s[pos] == '+' ? t - offset : t + offset;
    }
    return std::nullopt;
}

bool IsWallClockIso(std::string_view text)
{
    if (text.size() != 24)
        return false;
    const auto t = ParseIsoTime(text);
    return t && WallClockIso(*t) == text;
}

}  // namespace history
