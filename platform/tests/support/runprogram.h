#pragma once
// Runs a program for a test (never through a shell) and collects what it wrote.
#include <string>
#include <vector>

namespace ostp::test {

struct ProgramResult {
  int status = -1;  // exit code; -1 when it did not start or a signal ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv in folder workDir (empty: the current one). env, when not
// empty, replaces the environment.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& workDir = {},
                         const std::vector<std::string>& env = {});

}  // namespace ostp::test
