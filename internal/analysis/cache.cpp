/*
 * Holds results for one revision at a time behind a single mutex: rev_ only ever rises, and the
 * map is emptied whenever it does, so the entries present belong to rev_.
 */
#include "internal/analysis/cache.h"

namespace marbulon::analysis {

std::shared_ptr<Cache> NewCache() { return std::make_shared<Cache>(); }

std::optional<Cache::Value> Cache::get(int64_t rev, std::string_view key) {
  std::lock_guard lock(mu_);
  if (rev != rev_) return std::nullopt;
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Cache::put(int64_t rev, std::string key, Value value) {
  std::lock_guard lock(mu_);
  if (rev < rev_) return;
  if (rev > rev_) {
    rev_ = rev;
    entries_.clear();
  }
  // Only an equal or just raised revision gets here; a repeated key overwrites.
  entries_.insert_or_assign(std::move(key), std::move(value));
}

void Cache::Invalidate(int64_t rev, std::span<const project::Region>) {
  std::lock_guard lock(mu_);
  if (rev_ < rev) {
    rev_ = rev;
    entries_.clear();
  }
}

}  // namespace marbulon::analysis
