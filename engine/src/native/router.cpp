/*
 * Sorts a text message by its "type" into a request handled here or a command for the audio side.
 * route_message has read_head parse the text and copy the listed keys into a Head, by way of a
 * Reader that stops at the first bad value and leaves its reason in err. A chain of comparisons on
 * the type then picks the handler. A message that no branch claims has its text and attachments
 * moved into the command queue.
 */
#include "engine/src/native/router.h"

#include <thread>

#include "engine/src/native/input_requests.h"
#include "engine/src/native/module_requests.h"
#include "engine/src/native/output.h"
#include "engine/src/native/plugin_requests.h"
#include "engine/src/plugins/discovery.h"

namespace marbulon::engine::native {

namespace {

const char* type_name(JType t) {
  switch (t) {
    case JType::Null: return "null";
    case JType::False:
    case JType::True: return "boolean";
    case JType::Number: return "number";
    case JType::String: return "string";
    case JType::Array: return "array";
    case JType::Object: return "object";
  }
  return "?";
}

// Typed access to the nodes of one document. It holds references, so the document and err must
// outlive it. A method that returns false has already set err, so callers can pass the failure
// straight up.
struct Reader {
  const JsonDoc& doc;
  std::string& err;
  const JNode& n(uint32_t i) { return doc[i]; }
  // The two boolean values are separate node types, so asking for True accepts False as well;
  // boolean then tells them apart.
  bool want(uint32_t i, JType t, const char* key, const char* what) {
    bool ok = n(i).type == t || (t == JType::True && n(i).type == JType::False);
    if (!ok) err = std::string("invalid type: ") + type_name(n(i).type) + " for \"" + key + "\", expected " + what;
    return ok;
  }
  bool str(uint32_t i, const char* key, std::string& out) {
    if (!want(i, JType::String, key, "a string")) return false;
    out = std::string(n(i).str);
    return true;
  }
  bool boolean(uint32_t i, const char* key, bool& out) {
    if (!want(i, JType::True, key, "a boolean")) return false;
    out = n(i).type == JType::True;
    return true;
  }
  bool strings(uint32_t i, const char* key, std::vector<std::string>& out) {
    if (!want(i, JType::Array, key, "a list of strings")) return false;
    for (uint32_t c = n(i).first; c != kNoNode; c = n(c).next) {
      std::string s;
      if (!str(c, key, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
  // Takes a plugin in two shapes, ["b",{"$bin":0}] or {"name":"b","bytes":{"$bin":0}}. The array's
  // count is checked before the second element is followed, so that element is there. In an object
  // the order is free, other keys are passed over and a repeated one is an error.
  bool plugin_msg(uint32_t i, PluginMsg& out) {
    if (n(i).type == JType::Array) {
      if (n(i).count != 2) {
        err = "invalid length " + decimal(n(i).count) + " for a plugin, expected [name, bytes]";
        return false;
      }
      uint32_t a = n(i).first;
      return str(a, "name", out.name) && read_binref(doc, n(a).next, out.bytes, err);
    }
    if (!want(i, JType::Object, "plugins", "a plugin object")) return false;
    bool has_name = false, has_bytes = false;
    for (uint32_t c = n(i).first; c != kNoNode; c = n(c).next) {
      std::string_view k = n(c).key;
      if (k == "name") {
        if (has_name) return dup("name");
        has_name = true;
        if (!str(c, "name", out.name)) return false;
      } else if (k == "bytes") {
        if (has_bytes) return dup("bytes");
        has_bytes = true;
        if (!read_binref(doc, c, out.bytes, err)) return false;
      }
    }
    if (!has_name) err = "missing field \"name\"";
    else if (!has_bytes) err = "missing field \"bytes\"";
    return has_name && has_bytes;
  }
  bool dup(std::string_view k) {
    err = "duplicate field \"" + std::string(k) + "\"";
    return false;
  }
};

// The index of a key here is its case in read_field and its position in the array form of a
// message, and read_head's 13 is the length of this list. The order and all three places must
// change together.
const char* const kHeadKeys[] = {"type", "plugins", "meterKinds", "on",    "device", "data",   "id",
                                 "path", "plugin",  "state",      "title", "rescan", "folders"};

bool read_field(Reader& r, int k, uint32_t v, Head& h) {
  switch (k) {
    case 0: return r.str(v, "type", h.type);
    case 1: {
      if (!r.want(v, JType::Array, "plugins", "a list of plugins")) return false;
      for (uint32_t c = r.n(v).first; c != kNoNode; c = r.n(c).next) {
        PluginMsg p;
        if (!r.plugin_msg(c, p)) return false;
        h.plugins.push_back(std::move(p));
      }
      return true;
    }
    case 2: return r.strings(v, "meterKinds", h.meterKinds);
    case 3: return r.boolean(v, "on", h.on);
    case 4: return r.str(v, "device", h.device);
    // A value of any type is taken, and just its node index is kept, so it means something only
    // while the document is unchanged.
    case 5: h.data = v; return true;
    case 6: return r.str(v, "id", h.id);
    case 7: return r.str(v, "path", h.path);
    case 8: return r.str(v, "plugin", h.plugin);
    case 9: return r.str(v, "state", h.state);
    case 10: return r.str(v, "title", h.title);
    case 11: return r.boolean(v, "rescan", h.rescan);
    case 12: return r.strings(v, "folders", h.folders);
  }
  return true;
}

}  // namespace

// Both shapes end in the same check of one integer. In an object, keys other than "$bin" are
// ignored, but a second "$bin" fails even if it repeats the first. Whether an attachment with that
// index exists is not looked at here.
bool read_binref(const JsonDoc& doc, uint32_t i, uint64_t& out, std::string& err) {
  const JNode& n = doc[i];
  auto index = [&](uint32_t v) {
    const JNode& x = doc[v];
    if (x.type != JType::Number || !x.integer || !x.int_ok || x.ival < 0) {
      err = "invalid attachment reference: expected a non-negative integer";
      return false;
    }
    out = uint64_t(x.ival);
    return true;
  };
  if (n.type == JType::Array) {
    if (n.count != 1) {
      err = "invalid attachment reference: expected [index]";
      return false;
    }
    return index(n.first);
  }
  if (n.type != JType::Object) {
    err = "invalid attachment reference: expected {\"$bin\": index}";
    return false;
  }
  bool seen = false;
  for (uint32_t c = n.first; c != kNoNode; c = doc[c].next) {
    if (doc[c].key != "$bin") continue;
    if (seen) {
      err = "duplicate field \"$bin\"";
      return false;
    }
    seen = true;
    if (!index(c)) return false;
  }
  if (!seen) err = "missing field \"$bin\"";
  return seen;
}

bool read_head(std::string_view text, JsonDoc& doc, Head& h, std::string& err) {
  if (!parse_json(text, doc, err)) return false;
  Reader r{doc, err};
  const JNode& root = doc[0];
  if (root.type == JType::Array) {
    if (root.count == 0 || root.count > 13) {
      err = "invalid length " + decimal(root.count) + ", expected 1 to 13 elements";
      return false;
    }
    // The array form is positional: ["dsp",[]] fills type and plugins and leaves the other fields
    // at their defaults. An empty array is refused above because type is required.
    int k = 0;
    for (uint32_t c = root.first; c != kNoNode; c = doc[c].next, k++)
      if (!read_field(r, k, c, h)) return false;
    return true;
  }
  if (root.type != JType::Object) {
    err = std::string("invalid type: ") + type_name(root.type) + ", expected a message object";
    return false;
  }
  bool seen[13] = {};
  for (uint32_t c = root.first; c != kNoNode; c = doc[c].next) {
    for (int k = 0; k < 13; k++) {
      if (doc[c].key != kHeadKeys[k]) continue;
      if (seen[k]) return r.dup(kHeadKeys[k]);
      seen[k] = true;
      if (!read_field(r, k, c, h)) return false;
    }
  }
  if (!seen[0]) {
    err = "missing field \"type\"";
    return false;
  }
  return true;
}

// Works on the raw text of each number, so one written with a sign, point or exponent is skipped,
// not rounded. The mask at each digit gives the value modulo 256: 400 runs 4, 40, 400 - 256 = 144.
// Reading stops after three; with fewer the result is false and out may be partly written.
bool json_bytes(const JsonDoc& doc, uint32_t array, uint8_t out[3]) {
  int got = 0;
  for (uint32_t c = doc[array].first; c != kNoNode && got < 3; c = doc[c].next) {
    if (doc[c].type != JType::Number) continue;
    std::string_view raw = doc.raw(c);
    bool digits = !raw.empty();
    unsigned low = 0;
    for (char ch : raw) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      low = (low * 10 + unsigned(ch - '0')) & 0xFF;  // the low 8 bits of any length
    }
    if (digits) out[got++] = uint8_t(low);
  }
  return got == 3;
}

base::Status reply(WsConn& ws, std::string_view text) {
  if (auto st = ws.write_text(text); !st) return st;
  return ws.flush();
}

base::Status route_message(std::string text, Attachments atts, SessionCtx& ctx, WsConn& ws) {
  JsonDoc doc;
  Head h;
  std::string err;
  if (!read_head(text, doc, h, err)) {
    return reply(ws, "{\"type\":\"error\",\"message\":" + json_string("bad message: " + err) + "}");
  }
  const std::string& t = h.type;
  if (t == "recycle") return {};
  if (t == "dsp" || t == "plugins") return compile_modules(h, atts, ctx, ws);
  if (t == "input") return handle_input(h, ctx, ws);
  if (t == "devices") return handle_devices(ctx, ws);
  // Without the test flag this branch is not taken and the message goes on to the engine core like
  // an unknown one. With it, data that yields no three bytes is dropped without an answer.
  if (t == "fakeMidi" && ctx.test_midi) {
    uint8_t b[3];
    if (h.data && doc[*h.data].type == JType::Array && json_bytes(doc, *h.data, b)) {
      ctx.commands.send(AudioCmd{cmd::Midi{wall_clock(), {b[0], b[1], b[2]}}});
    }
    return {};
  }
  if (t == "pluginLoad") {
    load_plugin(h.id, h.path, h.plugin, h.state, ctx.commands, ctx.sample_rate);
    return {};
  }
  if (t == "pluginUnload") {
    {
      CmdSender copy = ctx.commands;
      copy.send(AudioCmd{cmd::PluginRemove{h.id}});
    }
    unload_plugin(h.id);
    return {};
  }
  if (t == "pluginList") {
    std::vector<std::string> folders;
    for (auto& f : h.folders)
      if (!f.empty()) folders.push_back(std::move(f));
    // The scan replies through its own copy of the sender, on a thread
    // nobody waits for.
    std::thread([sender = ui_sender(), folders = std::move(folders), rescan = h.rescan] {
      // Stays empty when there is no sender. Otherwise it refers to the thread's own copy, which
      // lives as long as this thread function runs.
      std::function<void(std::string)> reply;
      if (sender) {
        reply = [&sender](std::string text) {
          if (!sender->attached()) return;
          UiOut item = ui::Text{std::move(text)};
          sender->send(item);
        };
      }
      scan_plugins(reply, folders, rescan);
    }).detach();
    return {};
  }
  if (t == "pluginEditor") {
    open_editor(h.id, h.title);
    return {};
  }
  // Everything else reaches the engine core as it arrived.
  doc = JsonDoc();
  // The document was read from this text, so it is cleared before the text is moved away.
  ctx.commands.send(AudioCmd{cmd::Text{std::move(text), std::move(atts)}});
  return {};
}

}  // namespace marbulon::engine::native
