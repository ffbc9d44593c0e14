// The recorded input's way to the audio thread: a lock-free single-producer,
// single-consumer ring of interleaved stereo samples, and the reader the
// output callback keeps.
//
// Threads: one producer (the capture callback or the test tone) and one
// consumer (the output callback). Neither side waits, locks or allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace marbulon::engine::io {

class InputRing {
 public:
  // capacity in samples; both sides move whole left-right pairs, so an even
  // capacity keeps a full ring from splitting a frame.
  explicit InputRing(size_t capacity) : buf_(capacity ? capacity : 2, 0.0f) {}

  // Producer. False when the ring is full: the sample is dropped.
  bool push(float v) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    if (h - tail_cache_ >= buf_.size()) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (h - tail_cache_ >= buf_.size()) return false;
    }
    buf_[h % buf_.size()] = v;
    head_.store(h + 1, std::memory_order_release);
    return true;
  }
  // Producer: a frame goes in whole or not at all.
  bool push_frame(float l, float r) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    if (h - tail_cache_ + 2 > buf_.size()) {
      tail_cache_ = tail_.load(std::memory_order_acquire);
      if (h - tail_cache_ + 2 > buf_.size()) return false;
    }
    buf_[h % buf_.size()] = l;
    buf_[(h + 1) % buf_.size()] = r;
    head_.store(h + 2, std::memory_order_release);
    return true;
  }
  // Consumer: samples waiting.
  uint64_t available() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // Consumer: drops n samples (n ≤ available()).
  void skip(uint64_t n) { tail_.store(tail_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
  // Consumer: n frames into l and r (n ≤ available() / 2).
  void read_frames(float* l, float* r, uint64_t n) {
    uint64_t t = tail_.load(std::memory_order_relaxed);
    size_t cap = buf_.size();
    for (uint64_t i = 0; i < n; i++) {
      l[i] = buf_[(t + 2 * i) % cap];
      r[i] = buf_[(t + 2 * i + 1) % cap];
    }
    tail_.store(t + 2 * n, std::memory_order_release);
  }
  size_t capacity() const { return buf_.size(); }

 private:
  std::vector<float> buf_;
  alignas(64) std::atomic<uint64_t> head_{0};
  uint64_t tail_cache_ = 0;  // producer's view of tail_
  alignas(64) std::atomic<uint64_t> tail_{0};
};

// A capture latency in seconds. Atomic rather than locked: the capture side
// stores without waiting and the output side reads without waiting.
struct LatencyCell {
  std::atomic<double> seconds{0.0};
};

enum class InputState : uint8_t { Priming = 0, Running = 1 };

// What the output callback reads the input through; the last four fields
// are its own bookkeeping.
struct InputReader {
  std::shared_ptr<InputRing> ring;
  std::shared_ptr<LatencyCell> latency;
  uint32_t channels = 1;
  double smoothed_fill = 256.0;
  uint64_t underruns = 0;
  uint64_t start_threshold = 256;
  InputState state = InputState::Priming;
};

}  // namespace marbulon::engine::io
