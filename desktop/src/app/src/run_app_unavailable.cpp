// The app branch of a tree that lacks a part the app is made of (the shell's
// GTK backend, its log or updater plugin, or the native commands).

#include <cstdio>

#include "quarro_app/app.hpp"

namespace quarro_app {

int run_app() {
  std::fputs("The desktop app is not built on this host yet.\n", stderr);
  return 1;
}

}  // namespace quarro_app
