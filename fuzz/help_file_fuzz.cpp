// Fuzz target: an arbitrary help file through the help file reader. A category found has
// its '@' line, and its lines are text of the file without line breaks, without the empty
// lines that ended it; a category not found gives no lines.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "textwin/help_file.h"

// Input: a byte choosing the category (0 to 63), then the file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int category = data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream in(text);
  std::vector<std::string> lines = {"left over"};
  const tw::HelpLookup found = tw::help_read_category(in, category, lines);
  fuzz_require(found != tw::HelpLookup::kNoFile, "a text is never a missing file");
  if (found == tw::HelpLookup::kNoCategory) {
    fuzz_require(lines.empty(), "no lines for a category not found");
    return 0;
  }
  fuzz_require(text.find("@") != std::string::npos, "a category found has its '@' line");
  fuzz_require(lines.empty() || !lines.back().empty(), "no empty lines at the end");
  std::size_t bytes = 0;
  for (const std::string& line : lines) {
    fuzz_require(line.find('\n') == std::string::npos, "a line holds no line break");
    fuzz_require(text.find(line) != std::string::npos, "a line is text of the file");
    bytes += line.size();
  }
  fuzz_require(bytes <= text.size(), "no more text than the file holds");
  return 0;
}
