/*
 * Runs `run_main` with fake branches that record which one ran, then checks output, error text,
 * exit code and branch. The cases cover help, errors, branch precedence, `--`, invalid UTF-8, how
 * the command name is taken from the first argument, and an empty argument list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_entry/command_line.hpp"
#include "quarro_main/main_entry.hpp"

namespace {

using quarro_main::Branches;
using quarro_main::run_main;

// A switch name longer than the column moves its description to the next line. `--install-service`
// fits, so its description stays on the same line.
const std::string kUsage =
    "Usage: quarro-lan [--vpn-admin-helper] [--install-service] [--uninstall-service] [--delete-tap]\n"
    "\n"
    "Quarro LAN client\n"
    "\n"
    "Options:\n"
    "  --vpn-admin-helper\n"
    "                    run in a service as admin for the quarro vpn\n"
    "  --install-service install service\n"
    "  --uninstall-service\n"
    "                    uninstall service\n"
    "  --delete-tap      delete the TAP device we installed\n"
    "  --help, help      display usage information\n"
    "\n";

// The name defaults to the final component of the executable path used in the tables.
std::string hint(const std::string& name = "quarro-lan") { return "Run " + name + " --help for more information.\n"; }

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
  std::string branch;  // the branch that ran, if any
};

Outcome run(std::vector<std::string> args) {
  Outcome o;
  Branches b;
  // Appending rather than assigning means two branches running in one call would show up as
  // concatenated names.
  b.install_service = [&] { o.branch += "install"; };
  b.uninstall_service = [&] { o.branch += "uninstall"; };
  b.service_dispatcher = [&] { o.branch += "dispatcher"; };
  b.delete_tap = [&] { o.branch += "delete-tap"; };
  b.app = [&] {
    o.branch += "app";
    return 0;
  };
  o.code = run_main(std::move(args), b, o.out, o.err);
  return o;
}

TEST(MainCommandLine, TableOfArgumentLists) {
  const std::string exe = "/opt/quarro/quarro-lan";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
    std::string branch;
  };
  // A help request wins over switches before it but not over text after it. `--` alone still runs
  // the app, and anything after `--` is an unrecognized plain argument.
  const Case cases[] = {
      {{exe, "--help"}, kUsage, "", 0, ""},
      {{exe, "help"}, kUsage, "", 0, ""},
      // Switches before the help request are ignored: nothing runs.
      {{exe, "--install-service", "--help"}, kUsage, "", 0, ""},
      {{exe, "help", "--delete-tap"}, "", "Trailing arguments are not allowed after `help`.\n" + hint(), 1, ""},
      {{exe, "help", "install"}, "", "Unrecognized argument: install\n\n" + hint(), 1, ""},
      {{exe, "-h"}, "", "Unrecognized argument: -h\n\n" + hint(), 1, ""},
      {{exe, "--INSTALL-SERVICE"}, "", "Unrecognized argument: --INSTALL-SERVICE\n\n" + hint(), 1, ""},
      {{exe, "install"}, "", "Unrecognized argument: install\n\n" + hint(), 1, ""},
      {{exe, "--"}, "", "", 0, "app"},
      {{exe}, "", "", 0, "app"},
      {{exe, "--", "--install-service"}, "", "Unrecognized argument: --install-service\n\n" + hint(), 1, ""},
      {{exe, "--", "--help"}, "", "Unrecognized argument: --help\n\n" + hint(), 1, ""},
      {{exe, "--install-service"}, "", "", 0, "install"},
      {{exe, "--uninstall-service"}, "", "", 0, "uninstall"},
      {{exe, "--vpn-admin-helper"}, "", "", 0, "dispatcher"},
      {{exe, "--vpn-admin-helper", "--vpn-admin-helper"}, "", "", 0, "dispatcher"},
      {{exe, "--delete-tap"}, "", "", 0, "delete-tap"},
      // Branch order: install, uninstall, dispatcher, delete-tap.
      {{exe, "--delete-tap", "--install-service"}, "", "", 0, "install"},
      {{exe, "--delete-tap", "--vpn-admin-helper"}, "", "", 0, "dispatcher"},
      {{exe, "--vpn-admin-helper", "--uninstall-service"}, "", "", 0, "uninstall"},
      {{exe, "--delete-tap", "--uninstall-service", "--install-service"}, "", "", 0, "install"},
      // A failure comes before any branch, wherever it stands.
      {{exe, "--install-service", "bogus"}, "", "Unrecognized argument: bogus\n\n" + hint(), 1, ""},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_EQ(o.code, c.code) << label;
    EXPECT_EQ(o.branch, c.branch) << label;
  }
}

TEST(MainCommandLine, InvalidUtf8EndsBeforeParsing) {
  // The install switch is valid, but the bad byte in a later argument stops the run before
  // parsing. The error shows the byte as a replacement character.
  auto o = run({"quarro-lan", "--install-service", std::string("a\xff") + "b"});
  EXPECT_EQ(o.err,
            "Invalid utf8: a\xEF\xBF\xBD"
            "b\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.branch, "");
}

TEST(MainCommandLine, CommandNameIsTheFinalComponent) {
  struct Case {
    std::string first;
    std::string name;
  };
  // A trailing separator is dropped and backslashes count as separators. "/" and "/opt/.." come
  // back unchanged, and an empty string gives an empty name.
  const Case cases[] = {{"/opt/q/quarro-lan", "quarro-lan"},
                        {"quarro-lan", "quarro-lan"},
                        {"C:\\Program Files\\Q\\q.exe", "q.exe"},
                        {"./bin/q/", "q"},
                        {"/", "/"},
                        {"/opt/..", "/opt/.."},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(process_entry::command_name_of(c.first), c.name) << c.first;
  // The name "/" flows unchanged into the hint.
  auto o = run({"/", "-x"});
  EXPECT_EQ(o.err, "Unrecognized argument: -x\n\n" + hint("/"));
}

TEST(MainCommandLine, EmptyCommandLineStillHasACommandName) {
  // `run_main` fills in the executable path, and the parser sees no switches, so the app branch
  // runs.
  auto o = run({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.branch, "app");
}

}  // namespace
