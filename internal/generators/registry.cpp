/*
 * Makes a registry, owned by the caller, and hands it one instance of each of the four part
 * generators.
 */
#include "internal/generators/parts.h"

namespace marbulon::generators {

std::unique_ptr<Registry> NewRegistry() {
  auto r = std::make_unique<Registry>();
  r->Register(std::make_unique<Drums>());
  r->Register(std::make_unique<Bass>());
  r->Register(std::make_unique<Guitar>());
  r->Register(std::make_unique<Pad>());
  return r;
}

}  // namespace marbulon::generators
