// Tools whose part of the system is missing from this build tell the model
// so, instead of pretending.
#include <fmt/format.h>

#include "internal/tools/handlers.h"

namespace marbulon::tools {

namespace {
Result<std::string> missing(std::string_view tool) { return base::Fail(fmt::format("{} {}", tool, kNotInBuild)); }
}  // namespace

#define MARBULON_NOT_YET(fn, tool) \
  Result<std::string> fn(std::stop_token, Env&, std::string_view) { return missing(tool); }

MARBULON_NOT_YET(stretchMidi, "stretch_midi")
MARBULON_NOT_YET(setPedal, "set_pedal")
MARBULON_NOT_YET(alignVocals, "align_vocals")
MARBULON_NOT_YET(listEffects, "list_effects")
MARBULON_NOT_YET(getEffects, "get_effects")
MARBULON_NOT_YET(addEffect, "add_effect")
MARBULON_NOT_YET(setEffect, "set_effect")
MARBULON_NOT_YET(removeEffect, "remove_effect")

}  // namespace marbulon::tools
