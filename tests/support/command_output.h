// Running a command line in a shell and keeping what it prints, for tests of the command-line
// tools.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace test {

struct CommandOutput {
  int exit_code; // -1 when the command did not exit on its own
  std::string output;
};

inline CommandOutput RunCommandLine(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "cannot run " + command};
  }
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace test
