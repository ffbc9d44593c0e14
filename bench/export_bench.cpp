// One full export with every option through the real synthesizer, with the
// time of each phase and the peak memory; bench/export_peers.sh runs it on
// the synthetic and the showcase project and sets the peers beside it.
//
//   bench_export synthetic|showcase <root> [rate]
//   bench_export zip <folder> <archive>     (the archive step alone)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/export/export.h"
#include "internal/export/stems.h"
#include "internal/fixture/fixture.h"
#include "internal/render/render.h"

int main(int argc, char** argv) {
  using namespace marbulon;
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_export synthetic|showcase <root> [rate] | zip <folder> <archive>\n");
    return 2;
  }
  const std::string which = argv[1];
  if (which == "zip") {
    if (argc < 4) return 2;
    const auto t0 = std::chrono::steady_clock::now();
    auto st = exports::zipDir(argv[2], argv[3]);
    if (!st) {
      std::fprintf(stderr, "bench_export: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("zip %.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
  }
  project::Project p = which == "showcase" ? fixture::Showcase() : fixture::Synthetic(12, 10000);
  auto fluid = render::NewFluidSynth("");
  if (!fluid) {
    std::fprintf(stderr, "bench_export: %s\n", fluid.error().message().c_str());
    return 1;
  }
  exports::Options o;
  o.MIDI = o.Stems = o.Mixdown = o.Chart = o.Zip = o.BakeFeel = true;
  o.SampleRate = argc > 3 ? std::atoll(argv[3]) : 0;
  o.Phase = [](std::string_view phase, double s) {
    std::printf("%s %.3f s\n", std::string(phase).c_str(), s);
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto res = exports::Build(nullptr, p, argv[2], &*fluid, o);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!res) {
    std::fprintf(stderr, "bench_export: %s\n", res.error().message().c_str());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("total %.3f s\n", total);
  std::printf("renders-at-once %d\n", exports::rendersAtOnce(exports::processorsAvailable()));
  std::printf("peak-rss %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024);
  std::printf("dir %s\n", res->Dir.c_str());
  std::printf("zip %s\n", res->Zip.c_str());
  std::printf("soundfont %s\n", fluid->SoundFont.c_str());
  for (const auto& w : res->Warnings) std::printf("warning %s\n", w.c_str());
  return 0;
}
