// marbulon-engine's developer tools. Results go to standard output; an
// error comes back for the entry to print.
#pragma once

#include <cstdint>
#include <string>

#include "engine/src/io/audio.h"
#include "engine/src/native/cli.h"

namespace marbulon::engine::probe {

// Feeds a file of engine messages to a device-less 48 kHz core and renders
// `seconds` of it as fast as it goes.
base::Status render_command(const native::Words& words);
base::Status run_render(const std::string& path, double seconds);

// Lists the layer's output devices with their default formats.
base::Status devices_command(const native::Words& words);
base::Status list_devices(io::AudioLayer& layer, std::string& out);

// A fixed, half-away-from-zero rounding for report figures.
std::string fixed(double v, int decimals);

}  // namespace marbulon::engine::probe
