// Stretching MIDI clips in time about an anchor, with everything in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/commands/command.h"
#include "internal/commands/kind_ops.h"

namespace marbulon::commands {

class StretchClips : public Kind<StretchClips> {
 public:
  std::vector<std::string> ClipIDs;
  double Factor = 0;
  int64_t Anchor = 0;
  MARBULON_KIND_OPS(false)
};

const json::Record<StretchClips>& JsonRecord(const StretchClips*);

}  // namespace marbulon::commands
