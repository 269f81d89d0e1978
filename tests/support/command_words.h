// First command-line words for the tests of qvnote's and qvrekey's command lines: those the
// programs answer (--help, -h, --version) and look-alikes that are base file names.
#pragma once

#include <string>
#include <vector>

struct CommandWordCase {
  std::vector<std::string> args;  // after the program name
  std::string output;             // what standard output begins with; "": a base file name
};

// The cases for the program named program ("qvnote" or "qvrekey").
inline std::vector<CommandWordCase> command_word_cases(const std::string& program) {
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
