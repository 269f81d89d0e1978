// The help file: its format, where it is found, and reading one category's text.
//
// Format of the help file (QV.HLP), a text file read line by line:
//   @<number>     starts the text of category <number> (the rest of the line is ignored);
//                 the category's text is every following line up to the next '@' line or
//                 the end of the file. A category given twice: the first one counts.
//   #...          a comment line, skipped wherever it stands.
//   \...          a text line whose first character would otherwise be '@' or '#': the
//                 backslash is dropped and the rest kept as it is.
//   anything else a line of text of the current category; lines before the first '@'
//                 line are ignored.
// A CR at the end of a line is dropped. The bytes are code-page-437 characters (plain
// ASCII keeps the file readable anywhere). The help window shows 62 columns and 17 rows;
// longer lines are wrapped, and a longer text scrolls with Up, Down, PgUp, PgDn, Home
// and End.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

enum class HelpLookup { kFound, kNoFile, kNoCategory };

// The path of the help file: the name as given (current directory), then in the
// directory of the running program (a build tree), then in <program dir>/../share/qv/
// (an installed program). "" when it is in none of them.
std::string help_find_file(std::string_view name);

// Reads the text of category from the help file at path into lines (emptied first).
HelpLookup help_read_category(const std::string& path, int category,
                              std::vector<std::string>& lines);
// The same from a help file's text; never kNoFile.
HelpLookup help_read_category(std::istream& in, int category, std::vector<std::string>& lines);

}  // namespace tw
