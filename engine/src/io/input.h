// Recording for the page: opening a capture device, or the test tone, that
// fills an InputRing the output callback reads.
//
// Threads: open_input and closing run on the session's thread; the capture
// callback on the audio layer's capture thread; the tone on its own thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/src/io/audio.h"
#include "engine/src/io/input_ring.h"

namespace marbulon::engine::io {

// What the session keeps of an open input; dropping it closes the source.
class InputHandle {
 public:
  virtual ~InputHandle() = default;
};

struct OpenedInput {
  std::unique_ptr<InputHandle> handle;
  std::string name;
  std::unique_ptr<InputReader> reader;
  uint32_t channels = 1;
  double device_rate = 0;
};

// device: a capture device's name, "" for the default (or, with test, the
// tone, as is "test"); rate: the output rate the ring runs at.
base::Result<OpenedInput> open_input(AudioLayer& layer, const std::string& device, double rate,
                                     uint32_t buffer_frames, bool test);

}  // namespace marbulon::engine::io
