// SPDX-License-Identifier: MIT
// The history's tables and CSV lines, shared by its list of runs and its reports.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace history {

// One CSV line after RFC 4180 (CRLF), with a spreadsheet's formulas made text.
void WriteCsvLine(std::ostream& out, const std::vector<std::string>& fields);

// rows[0] holds the titles. Cells are made printable (a control character as
// '?', bytes that are no UTF-8 as U+FFFD) and columns padded to their widest
// cell. `columns` > 0: a terminal of that width, which whole columns leave, in
// `dropOrder` (by title), until the table fits; a value is never cut. 0: every column.
void WriteFittedTable(std::ostream& out, std::vector<std::vector<std::string>> rows, size_t columns,
                      std::span<const char* const> dropOrder);

}  // namespace history
