/*
 * Runs another program in place of this process while keeping the arguments this process was
 * started with. It reads the kernel's record of its own command line and splits it into argv. It
 * flushes the log and every C stdio stream so no buffered output is lost. It then calls execve
 * with the current environment, so control comes back only when the exec fails.
 */
#include "shell/replace_process.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace shell {

namespace {

// The arguments the process was started with, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument ends in a NUL, so "a\0b\0" gives "a" and "b". A last piece without a NUL runs to
  // the end, and no empty argument follows the final NUL.
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

Error replace_process(const std::filesystem::path& program) {
  std::vector<std::string> args = own_arguments();
  // An empty or unreadable command line still gives argv a first element, the program's own path.
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  base::log::flush();
  std::fflush(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  // execve returns only on failure, so errno still holds its reason here.
  return Error(fmt::format("Cannot start {}: {} (os error {})", program.string(), std::strerror(errno), errno));
}

}  // namespace shell
