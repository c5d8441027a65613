/*
 * Reads the process's own command line from /proc/self/cmdline and splits it at NUL bytes into
 * arguments; an unreadable file gives an empty list.
 */
#include "platform/environment.hpp"

#include <fstream>
#include <iterator>

namespace platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The loop ends when start reaches the end, so the trailing NUL adds no empty argument, while
  // empty arguments in the middle are kept.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace platform
