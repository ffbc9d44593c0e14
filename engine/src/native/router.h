// Every text frame from the page passes here. The engine program's own
// requests are answered on the socket (before any queued event); every
// other message goes on, byte for byte and with its attachments, to the
// engine core on the audio thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/lib/json.h"
#include "engine/src/native/session.h"
#include "engine/src/native/websocket.h"

namespace marbulon::engine::native {

struct PluginMsg {
  std::string name;
  uint64_t bytes = 0;  // attachment index
};

// The router's view of a message: the few keys the program's own requests
// use. A listed key that repeats or has another type makes it unreadable.
struct Head {
  std::string type;
  std::vector<PluginMsg> plugins;
  std::vector<std::string> meterKinds;
  bool on = false;
  std::string device;
  std::optional<uint32_t> data;  // node of "data" in the document
  std::string id, path, plugin, state, title;
  bool rescan = false;
  std::vector<std::string> folders;
};

// Reads a Head; on failure err describes the problem.
bool read_head(std::string_view text, JsonDoc& doc, Head& out, std::string& err);
// Reads a {"$bin": i} or [i] at node n.
bool read_binref(const JsonDoc& doc, uint32_t n, uint64_t& out, std::string& err);
// The first three non-negative integer numbers of an array, low 8 bits each.
bool json_bytes(const JsonDoc& doc, uint32_t array, uint8_t out[3]);

// Returns an error only when a direct reply could not be written.
base::Status route_message(std::string text, Attachments atts, SessionCtx& ctx, WsConn& ws);

// Writes one text frame and flushes it.
base::Status reply(WsConn& ws, std::string_view text);

}  // namespace marbulon::engine::native
