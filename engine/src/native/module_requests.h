// The page's "dsp" and "plugins" requests: each effect module new in this
// session is compiled and instantiated here, on the session's thread, and
// the instances go to the audio thread in one Modules command with the
// "modules" message that names them. A module that fails is reported as
// {"message":"plugin NAME failed: REASON","type":"error"}.
#pragma once

#include "engine/src/native/router.h"

namespace marbulon::engine::native {

// Fails only when writing an event or the dspok reply fails.
base::Status compile_modules(const Head& h, Attachments& atts, SessionCtx& ctx, WsConn& ws);

}  // namespace marbulon::engine::native
