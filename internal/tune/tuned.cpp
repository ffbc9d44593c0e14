#include "internal/tune/tuned.h"

#include <cinttypes>
#include <cstdio>

#include "internal/base/json.h"
#include "internal/project/codec.h"
#include "internal/project/ops.h"

namespace marbulon::tune {

bool Edited(const project::TuneNote& n) {
  return n.Shift != 0 || n.Flatten != 0 || n.Drift != 0 || n.Mod != 0 || n.Line.has_value() ||
         !n.Bends.empty() || n.Gain != 0 || n.Mute || project::Moved(n);
}

bool TuneEdited(const project::Tune* t) {
  if (t == nullptr) return false;
  if (t->Notes)
    for (const auto& n : *t->Notes)
      if (Edited(n)) return true;
  for (const auto& s : t->Sounds)
    if (Edited(s)) return true;
  return false;
}

namespace {

// Bumping the leading revision renames every render after a renderer change.
constexpr int kRenderRevision = 3;

uint64_t Fnv1a64(std::string_view a, std::string_view b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::string_view part : {a, b})
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
  return h;
}

}  // namespace

std::string TunedID(std::string_view asset_id, const project::Tune* t) {
  if (!TuneEdited(t)) return {};
  auto body = base::json::Marshal(*t);
  // Only a tune with non-finite numbers fails to encode, and validation
  // keeps those out of a project; without a name the raw take plays.
  if (!body) return {};
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "r%d|", kRenderRevision);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, Fnv1a64(prefix, *body));
  std::string id = "tuned~";
  id.append(asset_id);
  id += '~';
  id += hex;
  return id;
}

}  // namespace marbulon::tune
