// The handlers behind the tool definitions, one per tool.
#pragma once

#include "internal/tools/tools.h"

namespace marbulon::tools {

// An X-macro: H is applied to each name, so a handler added here also gets its declaration below.
// These are the C++ names; the model sees snake-case ones, such as list_generators for
// listGenerators.
#define MARBULON_TOOL_HANDLERS(H)                                                                              \
  H(describe) H(analyze) H(listGenerators) H(proposeVariants) H(proposeChords) H(setChords) H(setTempo)      \
      H(setMeter) H(setKey) H(addTrack) H(adjustMix) H(addSection) H(editSection) H(commitVariant) H(undo)    \
          H(stretchMidi) H(setPedal) H(alignVocals) H(listEffects) H(getEffects) H(addEffect) H(setEffect)     \
              H(removeEffect)

// One shared signature: raw JSON text goes in, and reply text or an error comes out.
#define MARBULON_DECLARE_HANDLER(name) Result<std::string> name(std::stop_token ctx, Env& env, std::string_view input);
MARBULON_TOOL_HANDLERS(MARBULON_DECLARE_HANDLER)
#undef MARBULON_DECLARE_HANDLER

// The texts with `sep` between each two.
inline std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace marbulon::tools
