#pragma once
// Child processes: a program started by its plain name with separate
// arguments (CreateProcessW with a quoted command line on Windows).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/io_error.hpp"

namespace platform {

enum class Stdio {
  Inherit,  // the parent's handle
  Null,     // the null device
  Capture,  // a pipe read by run_process (stdout / stderr only)
};

struct Command {
  std::string program;  // plain name ("netsh") or a path
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

struct ProcessOutput {
  std::uint32_t exit_code = 0;
  std::vector<std::uint8_t> stdout_bytes;  // empty unless captured
  std::vector<std::uint8_t> stderr_bytes;
};

namespace detail {
struct ProcessState;
void close_state(ProcessState* state) noexcept;  // CloseHandle of process and thread
}  // namespace detail

// A started child. Dropping it closes the handles only: the child runs on and
// is neither waited for nor killed.
class Child {
 public:
  Child() = default;
  explicit Child(detail::ProcessState* state) noexcept : state_(state) {}
  // Waits without time limit: the exit status (never 0 for a child ended by
  // a signal on the host). Error: the plain Win32 code as an OS error.
  std::expected<std::uint32_t, IoError> wait();
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  detail::ProcessState* state() const noexcept { return state_.get(); }

 private:
  UniqueHandle<detail::ProcessState> state_;
};

// Starts the program. A plain name is looked up the way this program's
// starter does (the host looks in its own stand-in folders before PATH).
// Capture is treated as Null here. Error: ERROR_FILE_NOT_FOUND (plain Win32
// code, as an OS error) when the program is not found, another code when it
// cannot be started.
std::expected<Child, IoError> spawn_process(const Command& command);

// Starts the program, reads captured output to its end, waits without time
// limit. Errors: as spawn_process, and the plain Win32 code of a failing wait
// or read.
std::expected<ProcessOutput, IoError> run_process(const Command& command);

// The Windows command line for `program` and `args`: each part separated by
// one space; a part that is empty or holds a space, tab or double quote is
// put in double quotes, with backslashes before a quote (or before the
// closing quote) doubled and each quote escaped by a backslash.
inline std::string make_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  auto append = [&line](std::string_view part) {
    if (!line.empty()) {
      line.push_back(' ');
    }
    if (!part.empty() && part.find_first_of(" \t\n\v\"") == std::string_view::npos) {
      line.append(part);
      return;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : part) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, '\\');
    line.push_back('"');
  };
  append(program);
  for (const auto& arg : args) {
    append(arg);
  }
  return line;
}

}  // namespace platform
