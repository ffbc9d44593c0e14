#include "internal/project/ids.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/text.h"

namespace marbulon::project {

IDGen::IDGen(std::unique_ptr<base::ByteSource> random, base::WallClock clock)
    : source_(std::move(random), std::move(clock)) {}

std::string IDGen::New() {
  std::lock_guard lock(mu_);
  // The source only fails when the system's random bytes cannot be read;
  // an id source has no way to report that, and ids must stay unique.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (auto id = source_.New()) return *std::move(id);
  }
  std::fputs("marbulon: no random bytes for new identifiers\n", stderr);
  std::abort();
}

std::unique_ptr<IDGen> NewIDGen(std::unique_ptr<base::ByteSource> random, base::WallClock clock) {
  return std::make_unique<IDGen>(std::move(random), std::move(clock));
}

std::unique_ptr<IDGen> NewRandomIDGen() {
  return NewIDGen(std::make_unique<base::SystemRandom>(), [] { return std::chrono::system_clock::now(); });
}

std::string ShortID(std::string_view id) {
  std::string_view tail = id.size() > 6 ? id.substr(id.size() - 6) : id;
  return base::ToLower(tail);
}

}  // namespace marbulon::project
