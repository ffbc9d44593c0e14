/*
 * Loads the modules a session has not met yet and hands them to the audio thread. Bytes are taken
 * from the message's attachments, load_module turns them into an instance, and the instances leave
 * in one command together with the JSON that names them. The session's runtime is made at the
 * first request and then shared, while its name list decides both what is skipped and which id
 * comes next.
 */
#include "engine/src/native/module_requests.h"

#include <algorithm>

#include "engine/src/plugins/module_host.h"

namespace marbulon::engine::native {

namespace {

// The bytes a module names: an untaken byte attachment, marked taken
// either way; anything else gives no bytes.
Array<uint8_t> take_bytes(Attachments& atts, uint64_t index) {
  if (index >= atts.size()) return {};
  Attachment& a = atts[size_t(index)];
  if (a.kind() == AttKind::Bytes) return a.move_out<uint8_t>();
  a.release();
  return {};
}

}  // namespace

base::Status compile_modules(const Head& h, Attachments& atts, SessionCtx& ctx, WsConn& ws) {
  if (!ctx.wasm) ctx.wasm = std::make_shared<wasmrt::Runtime>(kModulePages);
  std::vector<ModuleInstance> fresh;
  std::string list;
  for (const PluginMsg& p : h.plugins) {
    // A name enters the list only once it has loaded, so a failed module can be sent again, while
    // a repeat within one message is skipped.
    if (std::find(ctx.module_names.begin(), ctx.module_names.end(), p.name) != ctx.module_names.end()) continue;
    base::Result<ModuleInstance> m = base::Fail("");
    {
      Array<uint8_t> bytes = take_bytes(atts, p.bytes);
      m = load_module(ctx.wasm, std::span<const uint8_t>(bytes.data(), bytes.size()));
    }
    if (!m) {
      std::string event = "{\"message\":" + json_string("plugin " + p.name + " failed: " + m.error().message()) +
                          ",\"type\":\"error\"}";
      if (auto st = reply(ws, event); !st) return st;
      continue;
    }
    if (!list.empty()) list += ',';
    // The id is the count of names before this one is added: with two modules loaded, the next
    // gets 2.
    list += std::string("{\"enable\":") + (m->set_enabled >= 0 ? "true" : "false") +
            ",\"id\":" + decimal(ctx.module_names.size()) + ",\"meter\":" + (m->meter >= 0 ? "true" : "false") +
            ",\"name\":" + json_string(p.name) + ",\"reset\":" + (m->reset >= 0 ? "true" : "false") + "}";
    ctx.module_names.push_back(p.name);
    fresh.push_back(std::move(*m));
  }
  std::string text = "{\"list\":[" + list + "],\"meterKinds\":[";
  for (size_t i = 0; i < h.meterKinds.size(); i++) {
    if (i) text += ',';
    text += json_string(h.meterKinds[i]);
  }
  text += "],\"type\":\"modules\"}";
  ctx.commands.send(AudioCmd{cmd::Modules{std::move(fresh), std::move(text)}});
  if (h.type == "dsp") return reply(ws, R"({"type":"dspok","maxBlock":2048,"pool":8})");
  return {};
}

}  // namespace marbulon::engine::native
