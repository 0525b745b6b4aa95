// SPDX-License-Identifier: MIT
// Text a device gives (its serial, its strings) is the device's to choose, and
// goes on to terminals, files and spreadsheets. It is made harmless once, where
// it is read.
#pragma once

#include <string>
#include <string_view>

// `text` as valid UTF-8 without control characters: every C0 control, DEL, C1
// control (U+0080..U+009F, whether encoded or as a raw byte), every bidi
// mark, embedding, override and isolate (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), the line and paragraph separators (U+2028, U+2029) and every
// byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD. Printable
// text, formula-like text included, stays as it is.
std::string SanitizeDeviceText(std::string_view text);
