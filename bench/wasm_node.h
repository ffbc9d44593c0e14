// The module side of the engine and effect benchmarks: runs a job through
// bench/wasm_driver.mjs in Node's V8 (optimizing tier from the start, the
// steady state of a page), and the hash both sides compute of their output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace marbulon::bench {

inline constexpr uint32_t kFnvBasis = 2166136261u;

// FNV-1a over the floats' bytes, as the driver hashes them.
inline uint32_t hash_floats(uint32_t h, const float* p, size_t n) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n * 4; i++) h = (h ^ b[i]) * 16777619u;
  return h;
}

// The driver's input noise, step for step.
inline void bench_noise(float* v, size_t n, uint32_t seed) {
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    v[i] = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * 0.5f;
  }
}

inline void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

// The number after "key": in a one-line JSON reply, if any.
inline std::optional<double> reply_number(const std::string& reply, const char* key) {
  std::string k = std::string("\"") + key + "\":";
  size_t at = reply.find(k);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(reply.c_str() + at + k.size(), nullptr);
}

// MARBULON_WASM_DRIVER names another driver of the same jobs: the page's
// web/tools/worklet_driver.mjs runs them in Chromium's audio worklet.
inline std::string driver_path() {
  const char* d = getenv("MARBULON_WASM_DRIVER");
  return d && *d ? std::string(d) : std::string(MARBULON_SOURCE_DIR) + "/bench/wasm_driver.mjs";
}

// Runs one job (its JSON text); the driver's reply line, or nullopt when
// node is missing or the job failed (its error goes to stderr).
inline std::optional<std::string> run_node_job(const std::string& job) {
  char path[] = "/tmp/marbulon-bench-job-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  bool wrote = write(fd, job.data(), job.size()) == ssize_t(job.size());
  close(fd);
  std::optional<std::string> out;
  if (wrote) {
    const char* node = getenv("MARBULON_NODE");
    std::string cmd = std::string(node ? node : "node") + " --no-liftoff " + driver_path() + " " + path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      std::string reply;
      char buf[4096];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, p)) > 0) reply.append(buf, got);
      if (pclose(p) == 0 && !reply.empty()) out = reply;
    }
  }
  unlink(path);
  return out;
}

}  // namespace marbulon::bench
