// SPDX-License-Identifier: MIT
// Arguments and how each is quoted on a Windows command line: one table for
// the quoting itself and for the system's parsers that undo it.
#pragma once

struct QuotingCase {
    const char* name;
    const char* arg;
    const char* quoted;
};

inline constexpr QuotingCase QUOTING_CASES[] = {
    {"plain", "upgrade", "upgrade"},
    {"empty", "", "\"\""},
    {"a space", "port 1", "\"port 1\""},
    {"a tab", "a\tb", "\"a\tb\""},
    {"a quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a quote alone, no space", "a\"b", "\"a\\\"b\""},
    {"backslashes alone stay as they are", "C:\\dir\\fw.bin", "C:\\dir\\fw.bin"},
    {"a trailing backslash, quoted", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"two backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"backslashes inside, quoted", "a\\b c", "\"a\\b c\""},
    {"an interface path", "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
     "\\\\?\\hid#vid_1d79&pid_05c1&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
    {"UTF-8", "\u00fc-\u4e2d", "\u00fc-\u4e2d"},
    {"UTF-8 with a space", "fw \u00e9.bin", "\"fw \u00e9.bin\""},
};
