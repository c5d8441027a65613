// Entry of a host stand-in program; QUARRO_STANDIN_ENTRY names which one
// (see standin_commands.hpp).

#include <cstdio>
#include <string>
#include <vector>

#include "standin_commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  std::string err;
  const int status = platform::host::standins::QUARRO_STANDIN_ENTRY(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return status;
}
