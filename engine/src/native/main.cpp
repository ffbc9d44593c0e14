// marbulon-engine: the native audio engine of Marbulon and its tools.
#include <csignal>

#include "engine/src/native/cli.h"

int main(int argc, char** argv) {
  // A page that goes away mid-write must not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
  marbulon::engine::native::Words words;
  for (int i = 1; i < argc; i++) words.emplace_back(argv[i]);
  return marbulon::engine::native::run_entry(words);
}
