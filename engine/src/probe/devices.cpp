/*
 * Lists the audio layer's output devices, one line each with rate, channels, sample format and
 * buffer range. The text grows in the caller's string, so the command can print what was gathered
 * even when the listing fails, and then returns that failure.
 */
#include <cstdio>

#include "engine/src/probe/tools.h"

namespace marbulon::engine::probe {

base::Status list_devices(io::AudioLayer& layer, std::string& out) {
  out += layer.api_name() + ":\n";
  std::optional<std::string> default_name;
  if (auto d = layer.default_output()) default_name = d->name;
  auto devices = layer.output_devices();
  if (!devices) return base::Fail(devices.error().message());
  for (auto& d : *devices) {
    std::string name = d.name ? *d.name : "?";
    // The default is recognised by name alone, so two devices sharing its name would both be
    // marked.
    std::string mark = default_name && d.name && *d.name == *default_name ? " (default)" : "";
    auto cfg = layer.default_output_config(d);
    // A device that can't report its configuration gets the error on its line, and the listing
    // goes on.
    if (!cfg) {
      out += "  " + name + mark + ": " + cfg.error().message() + "\n";
      continue;
    }
    std::string buffer = "buffer size unknown";
    if (auto r = layer.buffer_range(d))
      buffer = "buffer " + std::to_string(r->first) + "–" + std::to_string(r->second) + " frames";
    out += "  " + name + mark + ": " + std::to_string(uint64_t(cfg->rate)) + " Hz, " + std::to_string(cfg->channels) +
           " ch, " + io::format_name(cfg->format) + ", " + buffer + "\n";
  }
  return {};
}

base::Status devices_command(const native::Words&) {
  auto layer = io::system_audio();
  std::string out;
  auto st = list_devices(*layer, out);
  std::fputs(out.c_str(), stdout);
  return st;
}

}  // namespace marbulon::engine::probe
