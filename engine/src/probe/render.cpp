/*
 * Plays a file of engine messages through an EngineCore without an audio device and reports the
 * speed and the left channel's peak. The file is read and checked as a whole, each line goes to
 * on_text, and then the core renders 128-frame blocks. Failures return as a status before anything
 * is printed.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/lib/core.h"
#include "engine/src/probe/tools.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace marbulon::engine::probe {

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  double scale = std::pow(10.0, decimals);
  // Rounded before printing because snprintf sends exact ties to the even digit: 2.5 would become
  // 2.
  double r = std::round(v * scale) / scale;
  if (r == 0) r = 0;  // no "-0.0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
  return buf;
}

void print_stdout(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed so that a line shows while the tool is still running.
  std::fflush(stdout);
}

base::Status run_render(const std::string& path, double seconds) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail(path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::Fail(path + ": " + std::strerror(errno));
  std::string text = ss.str();
  if (!base::ValidUTF8(text)) return base::Fail(path + ": stream did not contain valid UTF-8");

  // Declared before the core, which is given its address, so it outlives it.
  DspEffects fx;
  auto core = std::make_unique<EngineCore>(48000.0, std::make_unique<NoPluginHost>(), &fx);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    core->on_text(line, {});
  }
  // A bad line does not stop the loop above; all events collected so far become the error text.
  if (core->events.find("\"error\"") != std::string::npos) return base::Fail(core->events);

  // Part blocks are dropped: 0.01 s is 3.75 blocks, so 3.
  double b = std::floor(48000.0 * seconds / 128.0);
  uint64_t blocks = native::to_count(b);
  float peak = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < blocks; i++) {
    core->process(128, double(i) * 128.0 / 48000.0);
    for (int j = 0; j < 128; j++) {
      float v = std::fabs(core->out_l[j]);
      if (v > peak) peak = v;  // NaN never compares greater
    }
    // Emptied each block so that a long render does not pile up events.
    core->events.clear();
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  double speed = seconds * 1000.0 / ms;
  // The floor of 1e-9 makes silence -180 dB instead of minus infinity.
  float level = 20.0f * std::log10(std::max(peak, 0.000000001f));
  std::printf("%s s rendered in %s ms natively (%s× realtime), peak %s dBFS\n", base::FormatG(seconds).c_str(),
              fixed(ms, 0).c_str(), fixed(speed, 0).c_str(), fixed(level, 1).c_str());
  core.reset();
  return {};
}

base::Status render_command(const native::Words& words) {
  std::string path = words.size() > 1 ? words[1] : "";
  return run_render(path, native::flag_value(words, "--seconds", 60));
}

}  // namespace marbulon::engine::probe
