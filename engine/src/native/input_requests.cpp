/*
 * Answers the session's requests to list audio inputs and to open or close one. Replies are JSON
 * text put together by hand, with strings passed through json_string. An opened input is split in
 * two: the reader goes to the audio side through the command queue, and the handle stays in the
 * session context.
 */
#include "engine/src/native/input_requests.h"

#include <charconv>
#include <cstdio>

namespace marbulon::engine::native {

std::string plain_rate(double v) {
  char buf[64];
  // Fixed format gives the shortest digits without an exponent, so 48000.0 prints as 48000.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<InputEntry> list_inputs(io::AudioLayer* layer, bool test) {
  std::vector<InputEntry> out;
  // Added before the layer check, so the test tone is listed even without an audio layer.
  if (test) out.push_back({"test", "Test tone (a beep each second)"});
  if (!layer) return out;
  auto list = layer->input_devices();
  if (!list) return out;
  for (auto& d : *list) {
    // Devices without a name or any capture configuration are left out, as the name serves as the
    // id.
    if (!d.name || layer->capture_configs(d).empty()) continue;
    out.push_back({*d.name, *d.name});
  }
  return out;
}

base::Status handle_devices(SessionCtx& ctx, WsConn& ws) {
  std::string r = "{\"inputs\":[";
  auto inputs = list_inputs(ctx.audio, ctx.test_input);
  for (size_t i = 0; i < inputs.size(); i++) {
    if (i) r += ',';
    r += "{\"id\":" + json_string(inputs[i].id) + ",\"label\":" + json_string(inputs[i].label) + "}";
  }
  r += "],\"midi\":[";
  auto names = ctx.midi_names ? ctx.midi_names->copy() : std::vector<std::string>{};
  for (size_t i = 0; i < names.size(); i++) {
    if (i) r += ',';
    r += json_string(names[i]);
  }
  r += "],\"type\":\"devices\"}";
  return reply(ws, r);
}

base::Status handle_input(const Head& h, SessionCtx& ctx, WsConn& ws) {
  // The current input is closed before anything else, so a failed open leaves no input rather than
  // the old one.
  ctx.audio_input.reset();
  ctx.commands.send(AudioCmd{cmd::Input{}});
  if (!h.on) return reply(ws, "{\"type\":\"input\",\"ok\":true,\"closed\":true}");
  if (!ctx.audio) return reply(ws, "{\"error\":\"no audio input device\",\"ok\":false,\"type\":\"input\"}");
  auto opened = io::open_input(*ctx.audio, h.device, ctx.sample_rate, ctx.buffer_frames, ctx.test_input);
  if (!opened)
    return reply(ws, "{\"error\":" + json_string(opened.error().message()) + ",\"ok\":false,\"type\":\"input\"}");
  ctx.commands.send(AudioCmd{cmd::Input{std::move(opened->reader)}});
  ctx.audio_input = std::move(opened->handle);
  std::fprintf(stderr, "marbulon-engine: input: %s (%u ch at %s Hz)\n", opened->name.c_str(), opened->channels,
               plain_rate(opened->device_rate).c_str());
  return reply(ws, "{\"channels\":" + std::to_string(opened->channels) + ",\"deviceId\":" + json_string(h.device) +
                       ",\"deviceRate\":" + json_float(opened->device_rate) + ",\"label\":" +
                       json_string(opened->name) + ",\"ok\":true,\"type\":\"input\"}");
}

}  // namespace marbulon::engine::native
