// First command-line words for the tests of qvnote's and qvrekey's command lines.
#include "tests/support/command_words.h"

std::vector<CommandWordCase> command_word_cases(const std::string& program) {
  const std::string usage = "Usage: " + program + " BASE [NEXT]\n";
  return {
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"--help", "NEXT"}, usage},
      {{"--version"}, program + " " QV_VERSION "\n"},
      {{"BASE.LOG", "--help"}, ""},
      {{"-H"}, ""},
      {{"--HELP"}, ""},
      {{"--help=all"}, ""},
      {{"-help"}, ""},
      {{"--versions"}, ""},
      {{"-"}, ""},
  };
}
