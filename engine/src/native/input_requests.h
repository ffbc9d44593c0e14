// The page's "devices" and "input" requests, answered on the socket.
#pragma once

#include <string>
#include <vector>

#include "engine/src/native/router.h"

namespace marbulon::engine::native {

struct InputEntry {
  std::string id, label;
};
std::vector<InputEntry> list_inputs(io::AudioLayer* layer, bool test);

base::Status handle_devices(SessionCtx& ctx, WsConn& ws);
base::Status handle_input(const Head& h, SessionCtx& ctx, WsConn& ws);

// A rate as "48000" or "44100.5".
std::string plain_rate(double v);

}  // namespace marbulon::engine::native
