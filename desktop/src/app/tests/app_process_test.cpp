// The real executable started while an instance of the app runs: a start
// with a switch takes its branch and never hands over.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "quarro_app/app_context.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell_testing/fake_app.hpp"
#include "shell_testing/runtime_dir.hpp"

namespace {

// code stays -1 when the pipe cannot be made, when waitpid fails or when the child does not exit
// normally.
struct Run {
  int code = -1;
  std::string out;
};

Run run_quarro_lan(std::vector<std::string> args) {
  // The path is passed as argv[0] as well as to execv.
  args.insert(args.begin(), QUARRO_LAN_PATH);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  base::UniqueFd from_child(pipe_fds[0]);
  base::UniqueFd to_parent(pipe_fds[1]);
  pid_t pid = ::fork();
  // The child's standard output goes to the pipe; if execv fails, the child exits with 91 so the
  // test sees a distinct code.
  if (pid == 0) {
    ::dup2(to_parent.get(), 1);
    from_child.reset();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QUARRO_LAN_PATH, argv.data());
    ::_exit(91);
  }
  // The parent closes its write end so that read returns 0 once the child has exited and closed
  // its copy.
  to_parent.reset();
  Run run;
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(from_child.get(), buf.data(), buf.size())) > 0;)
    run.out.append(buf.data(), static_cast<std::size_t>(n));
  from_child.reset();
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  return run;
}

TEST(AppProcess, AStartWithASwitchNeverHandsOver) {
  // The guard is set up on a fake app with the real identifier inside a scoped runtime directory,
  // so each start of the executable finds an instance already running.
  shell::testing::ScopedRuntimeDir runtime_dir;
  shell::Context context;
  context.identifier = quarro_app::IDENTIFIER;
  auto app = std::make_shared<shell::testing::FakeApp>(context);
  int handovers = 0;
  auto guard = shell::plugins::single_instance::init(
      [&](const shell::AppHandle&, std::vector<std::string>, std::string) { ++handovers; });
  ASSERT_TRUE(guard->initialize(app));

  auto help = run_quarro_lan({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quarro-lan ")) << help.out;
  EXPECT_EQ(run_quarro_lan({"--bogus"}).code, 1);
  // A subcommand followed by an unknown switch must also fail with 1 rather than be handed over.
  EXPECT_EQ(run_quarro_lan({"help", "--delete-tap"}).code, 1);

  // A hand-over is queued before the sender ends; none came.
  EXPECT_EQ(app->run_queued(), 0u);
  // handovers counts calls of the hand-over callback, so 0 confirms that no start reached it.
  EXPECT_EQ(handovers, 0);
}

}  // namespace
