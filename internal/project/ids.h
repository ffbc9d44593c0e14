// Identifiers: ULIDs from one generator per open project, and the short form
// that texts for people show and id resolution accepts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/rand.h"
#include "internal/base/ulid.h"

namespace marbulon::project {

// What commands take their new ids from.
class IDSource {
 public:
  virtual ~IDSource() = default;
  virtual std::string New() = 0;
};

// A ULID generator safe for concurrent use: ids rise in creation order, also
// within one millisecond. When the random part overflows within a
// millisecond it moves on to a fresh secure random source and the next
// millisecond.
class IDGen final : public IDSource {
 public:
  IDGen(std::unique_ptr<base::ByteSource> random, base::WallClock clock);
  std::string New() override;

 private:
  std::mutex mu_;
  base::ULIDSource source_;
};

// A generator over the given random bytes and clock (a seeded stream and a
// fixed clock give the same ids on every run).
std::unique_ptr<IDGen> NewIDGen(std::unique_ptr<base::ByteSource> random, base::WallClock clock);
// Over the system's secure random bytes and the wall clock.
std::unique_ptr<IDGen> NewRandomIDGen();

// The last six characters lower-cased (the whole id when it is shorter).
std::string ShortID(std::string_view id);

}  // namespace marbulon::project
