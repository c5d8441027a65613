/*
 * Emulates process start-up and the module path. run_process and spawn_process both pass through
 * answer(), which logs and records the command and asks the test's handler for the outcome.
 * Neither goes through enter(), so fail() cannot target them; a failure comes only from the
 * handler's result. A spawned child's exit code is fixed when it starts.
 */
#include "platform/process.hpp"
#include "platform/module.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform {
namespace fake {

void set_process_handler(ProcessHandler handler) {
  std::lock_guard lock(mutex());
  machine().process_handler = std::move(handler);
}

std::vector<StartedProcess> processes() {
  std::lock_guard lock(mutex());
  return machine().processes;
}

namespace {
// Logs "run_process/" or "spawn_process/" followed by the program. With no handler set, the result
// is exit status 0 with no output. A spawned process keeps no output bytes.
std::expected<ProcessOutput, IoError> answer(const Command& command, bool waited) {
  std::lock_guard lock(mutex());
  machine().calls.push_back(waited ? "run_process/" + command.program : "spawn_process/" + command.program);
  machine().processes.push_back(StartedProcess{command, waited});
  if (!machine().process_handler) return ProcessOutput{};
  auto output = machine().process_handler(command);
  if (output && !waited) {
    output->stdout_bytes.clear();
    output->stderr_bytes.clear();
  }
  return output;
}
}  // namespace

}  // namespace fake

namespace detail {
void close_state(ProcessState* state) noexcept { delete state; }
}  // namespace detail

// Returns the exit code the handler gave at spawn time, at once and without logging.
std::expected<std::uint32_t, IoError> Child::wait() {
  if (!state_) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  return state_.get()->exit_code;
}

std::expected<Child, IoError> spawn_process(const Command& command) {
  auto output = fake::answer(command, false);
  if (!output) return std::unexpected(output.error());
  return Child(new detail::ProcessState{output->exit_code});
}

std::expected<ProcessOutput, IoError> run_process(const Command& command) {
  auto output = fake::answer(command, true);
  if (!output) return std::unexpected(output.error());
  // Only streams in capture mode keep the handler's bytes.
  if (command.stdout_mode != Stdio::Capture) output->stdout_bytes.clear();
  if (command.stderr_mode != Stdio::Capture) output->stderr_bytes.clear();
  return output;
}

// Logged but never fails; until set_executable_path is called the path is empty.
std::expected<std::filesystem::path, IoError> current_executable_path() {
  std::lock_guard lock(fake::mutex());
  fake::machine().calls.emplace_back("GetModuleFileNameW");
  return fake::machine().executable;
}

}  // namespace platform
