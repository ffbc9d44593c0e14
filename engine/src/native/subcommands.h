// The subcommands the entry dispatches to; each returns only on failure or
// when its work is done.
#pragma once

#include "engine/src/native/cli.h"

namespace marbulon::engine::native {

}  // namespace marbulon::engine::native
