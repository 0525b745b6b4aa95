// SPDX-License-Identifier: MIT
#include "history/RunFilter.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "history/Timestamps.h"

// The one text is tried three ways at once: as a release, as a file name and, if it is 8 to 64 hex
// digits, as a lowercased SHA-256 prefix. "ABCDEF12" gives release and file "ABCDEF12" and prefix
// "abcdef12"; "imgs/fw.bin" gives file "fw.bin" and no prefix.
ImageMatch ImageMatchOf(std::string_view text)
{
    ImageMatch m;
    m.release = std::string(text);
    // The stored name has no folder; a path as typed for `upgrade --image` still finds it.
    const size_t slash = text.find_last_of("/\\");
    m.file = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
    constexpr size_t kShortestPrefix = 8;
    if (text.size() >= kShortestPrefix && text.size() <= 64 &&
        std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
        std::string lower(text);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m.hashPrefix = std::move(lower);
    }
    return m;
}

// File and release must match exactly, and an empty one never matches. The stored hash is
// lowercased here, so an upper-case digest still starts with the lowercased prefix.
bool MatchesImage(const RunRecord& run, const ImageMatch& image)
{
    if ((!image.file.empty() && run.imageFile == image.file) ||
        (!image.release.empty() && run.releaseVersion == image.release))
        return true;
    if (!image.hashPrefix)
        return false;
    std::string hash = run.imageSha256;
    for (char& c : hash)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hash.starts_with(*image.hashPrefix);
}

std::optional<std::array<std::optional<std::string>, 2>> FilterTimesUtc(const HistoryFilter& filter, std::string& error)
{
    std::array<std::optional<std::string>, 2> times;
    const std::optional<std::string>* given[2] = {&filter.since, &filter.until};
    for (int i = 0; i < 2; ++i) {
        if (!*given[i])
            continue;
        // Since takes the start of what was typed and until its end. Each is then turned into ISO
        // text by WallClockIso, to be compared as text with startUtc.
        const auto t = i == 0 ? history::ParseUserTime(**given[i]) : history::ParseUserTimeEnd(**given[i]);
        // The first bad value stops the conversion, and the error quotes it along with the forms
        // that parse.
        if (!t) {
            error = "not a date or time: \"" + **given[i] +
                    "\" (use YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS] in local time, or add a zone: Z, +01:00)";
            return std::nullopt;
        }
        times[i] = WallClockIso(*t);
    }
    return times;
}

namespace history {

namespace {

bool SameText(const std::string& a, const std::string& b)
{
    // The four-iterator std::equal compares lengths too, so "pas" does not match "PASS". Only
    // single-byte case is folded.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool Matches(const RunRecord& r, const HistoryFilter& f, const std::optional<std::string>& since,
             const std::optional<std::string>& until)
{
    // Since is inclusive and until exclusive. Result, operator and lot ignore case, while serial
    // and port must match exactly.
    return (!since || r.startUtc >= *since) && (!until || r.startUtc < *until) &&
           (!f.result || SameText(r.result, *f.result)) && (!f.serial || r.serial == *f.serial) &&
           (!f.port || r.port == *f.port) && (!f.operatorName || SameText(r.operatorName, *f.operatorName)) &&
           (!f.lot || SameText(r.lot, *f.lot)) && (!f.image || MatchesImage(r, ImageMatchOf(*f.image)));
}

void KeepLast(std::vector<RunRecord>& runs, const std::optional<int64_t>& last)
{
    // A missing or negative count keeps all. With ten runs and last = 3, the first seven are
    // erased, and last = 0 empties the list.
    if (last && *last >= 0 && runs.size() > static_cast<uint64_t>(*last))
        runs.erase(runs.begin(), runs.end() - static_cast<ptrdiff_t>(*last));
}

}  // namespace history
