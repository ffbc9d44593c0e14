// Region profiles and mix estimates of one project revision, so that
// repeated summaries of an unchanged project measure each range once. Every
// change forgets everything: a higher revision, stored or announced, clears
// the entries, and a writer that worked on an older revision is ignored.
//
// Safe for concurrent use; every operation is short and calls nothing while
// holding the lock. The command engine's subscriber calls Invalidate under
// the engine's lock, so the order is always engine lock, then cache lock;
// the cache never calls into the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/analysis/stats.h"
#include "internal/project/model.h"

namespace marbulon::analysis {

class Cache {
 public:
  // The key's prefix names the type: "profile:%d:%d" a RegionProfile,
  // "mix:%d:%d" a MixProfile.
  using Value = std::variant<RegionProfile, MixProfile>;

  // The entry stored under key at exactly this revision.
  std::optional<Value> get(int64_t rev, std::string_view key);
  // Stores a copy; an older revision is dropped, a newer one clears first.
  void put(int64_t rev, std::string key, Value value);
  // Clears everything when rev is newer; the regions are not consulted.
  void Invalidate(int64_t rev, std::span<const project::Region> regions);

 private:
  std::mutex mu_;
  int64_t rev_ = 0;
  std::map<std::string, Value, std::less<>> entries_;
};

std::shared_ptr<Cache> NewCache();

}  // namespace marbulon::analysis
