// A whole file as text, for tests that compare what a command wrote with what they expect.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace test {

// The file's bytes, or an empty string when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

} // namespace test
