// libFuzzer target for the SFZ reader over an in-memory folder: the input
// is the instrument's text, and each line "--- name" starts another file
// under the instrument's folder (an include or a sample). Any input either
// fails or gives zones that name samples inside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/sfont/memfiles.h"
#include "internal/sfont/sfz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  marbulon::sfont::MemFiles m;
  std::string name = "/lib/inst/i.sfz";
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t next = in.find("\n--- ", pos);
    if (next == std::string::npos) next = in.size();
    m.files[name] = in.substr(pos, next - pos);
    if (next >= in.size()) break;
    const size_t nl = in.find('\n', next + 5);
    name = "/lib/inst/" + in.substr(next + 5, (nl == std::string::npos ? in.size() : nl) - next - 5);
    pos = nl == std::string::npos ? in.size() + 1 : nl + 1;
  }
  auto f = marbulon::sfont::OpenSFZ("/lib/inst/i.sfz", "/lib", m);
  if (!f) return 0;
  if (f->Presets.size() != 1 || f->Presets[0].Zones.empty()) abort();
  for (const auto& s : f->Samples)
    if (s.File.rfind("/lib/", 0) != 0) abort();
  for (const auto& z : f->Presets[0].Zones)
    if (z.Sample < 0 || static_cast<size_t>(z.Sample) >= f->Samples.size()) abort();
  return 0;
}
