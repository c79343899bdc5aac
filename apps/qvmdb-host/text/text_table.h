// Rows shown as an aligned table of UTF-8 texts, for a terminal: columns
// are as wide as their widest value in display cells (a Chinese character
// takes two), long values are cut with "…".
#ifndef QVMDB_APPS_QVMDB_HOST_TEXT_TABLE_H_
#define QVMDB_APPS_QVMDB_HOST_TEXT_TABLE_H_

#include <cstddef>
#include <string>
#include <vector>

// The display cells `text` (UTF-8) takes.
std::size_t displayWidth(const std::string& text);

// The lines of the table (header, rule, rows), each ending in a newline.
// Columns whose flag in `rightAligned` is set are aligned to the right.
std::string formatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows,
                        const std::vector<bool>& rightAligned = {}, std::size_t maxCellWidth = 60);

#endif  // QVMDB_APPS_QVMDB_HOST_TEXT_TABLE_H_
