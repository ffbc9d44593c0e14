// marbulon-desktop: the launcher, then the window until it closes, then the
// children stopped in order (engine, then server).
#include <signal.h>

#include <cstdio>

#include "desktop/src/main/launcher.h"
#include "desktop/src/main/window.h"

int main() {
  using namespace marbulon::desktop;
  // A child that goes away must not take the shell with it.
  signal(SIGPIPE, SIG_IGN);
  LaunchConfig cfg;
  cfg.exe_dir = ExecutableDir();
  auto launched = Launch(Environment::FromProcess(), cfg);
  if (!launched) {
    std::fprintf(stderr, "marbulon: %s\n", launched.error().message.c_str());
    return launched.error().status;
  }
  int status = RunWindow(launched->page, launched->engine, launched->token);
  StopAll(launched->children, cfg.grace);
  return status;
}
