// A start of a test app with only the single-instance plugin: the identifier
// comes first on the command line. Exit codes: 0 after handing over (the
// plugin ends the process), 3 when the start went on as an app of its own,
// 4 when the plugin failed.

#include <cstdio>
#include <memory>

#include "shell/plugins/single_instance.hpp"
#include "shell_testing/fake_app.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  shell::Context context;
  context.identifier = argv[1];
  auto app = std::make_shared<shell::testing::FakeApp>(context);
  auto plugin = shell::plugins::single_instance::init([](const shell::AppHandle&, auto, auto) {});
  if (!plugin->initialize(app)) return 4;
  return 3;
}
