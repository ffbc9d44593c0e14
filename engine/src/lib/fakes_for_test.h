// Recording stand-ins for the built-in effects and the plug-in host.
#pragma once

#include <string>
#include <vector>

#include "engine/src/lib/pass_effects.h"
#include "engine/src/lib/plugins.h"

namespace marbulon::engine::testing {

// One logged call: integer arguments land in a and b, a float in v. Fields left out of the braces
// stay zero, so destroy(7) is logged as {"destroy", 7, 0, 0}.
struct Call {
  std::string op;
  int64_t a = 0, b = 0;
  double v = 0;
};

// Pass-through effects; every call is logged.
class FakeEffects : public PassEffects {
 public:
  std::vector<Call> log;
  uint32_t create(uint32_t kind, float rate) override {
    // Logged before the base class runs; the handle it returns is not part of the entry.
    log.push_back({"create", kind, 0, rate});
    return PassEffects::create(kind, rate);
  }
  void destroy(uint32_t h) override {
    log.push_back({"destroy", h});
    PassEffects::destroy(h);
  }
  // From here to settle the calls are logged only and do not reach PassEffects.
  void set_param(uint32_t h, uint32_t i, float v) override { log.push_back({"set_param", h, i, v}); }
  void set_enabled(uint32_t h, bool on) override { log.push_back({"set_enabled", h, on}); }
  void set_tempo(float bpm) override { log.push_back({"set_tempo", 0, 0, bpm}); }
  void set_key(uint32_t t, uint32_t s) override { log.push_back({"set_key", t, s}); }
  void reset(uint32_t h) override { log.push_back({"reset", h}); }
  void settle(uint32_t h) override { log.push_back({"settle", h}); }
  float meter(uint32_t, uint32_t) override { return 0.5f; }
  size_t count(const std::string& op) const {
    size_t n = 0;
    for (auto& c : log) n += c.op == op;
    return n;
  }
};

// Handles are numbered from 100 per host; module 9 refuses to create.
class FakeHost : public PluginHost {
 public:
  // Borrowed: the vector must outlive the host, whose destructor still writes to it.
  std::vector<Call>* log;
  explicit FakeHost(std::vector<Call>* l) : log(l) {}
  ~FakeHost() override { log->push_back({"host_dropped"}); }
  int32_t create(uint32_t m, uint32_t k, float r) override {
    log->push_back({"h_create", m, k, r});
    // A refused create is logged too but uses up no number: modules 1, 9, 1 give 100, -1, 101.
    return m == 9 ? -1 : next_++;
  }
  void destroy(uint32_t m, int32_t h) override { log->push_back({"h_destroy", m, h}); }
  // The module number is dropped here to make room for handle and index, while h_create, h_destroy
  // and h_reset log the module in a.
  void set_param(uint32_t m, int32_t h, uint32_t i, float v) override { log->push_back({"h_set_param", h, i, v}); }
  void set_enabled(uint32_t m, int32_t h, bool on) override { log->push_back({"h_set_enabled", h, on}); }
  void reset(uint32_t m, int32_t h) override { log->push_back({"h_reset", m, h}); }
  float meter(uint32_t, int32_t, uint32_t) override { return 0; }
  void process(uint32_t, int32_t, float*, float*, uint32_t) override {}
  void song(float bpm, uint32_t t, uint32_t s) override { log->push_back({"h_song", t, s, bpm}); }

 private:
  int32_t next_ = 100;
};

}  // namespace marbulon::engine::testing
