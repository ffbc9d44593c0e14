// The page's sample decoder: the file is copied to the address dec_input
// gives, dec_decode turns it into 16-bit frames per channel, and the page
// reads them from dec_out. Decoding here rather than with the browser keeps
// the first frame where the file says it is, so a font's loop points stay put.
#include <cstdlib>
#include <cstring>

#define STB_VORBIS_NO_STDIO 1
#define STB_VORBIS_NO_PUSHDATA_API 1
#include <stb/stb_vorbis.h>

#define EXPORT(name) extern "C" __attribute__((export_name(name)))

namespace {

constexpr int kMaxChannels = 8;

unsigned char* input = nullptr;
short* channels[kMaxChannels] = {};
int channelCount = 0;
int rate = 0;

void dropOutput() {
  for (auto& c : channels) {
    std::free(c);
    c = nullptr;
  }
  channelCount = 0;
  rate = 0;
}

int decodeVorbis(int len) {
  int chans = 0;
  int r = 0;
  short* inter = nullptr;
  const int frames = stb_vorbis_decode_memory(input, len, &chans, &r, &inter);
  if (frames < 0 || chans <= 0 || chans > kMaxChannels || r <= 0) {
    std::free(inter);
    return -1;
  }
  for (int c = 0; c < chans; c++) {
    // One spare frame so an empty stream still has an address to give.
    channels[c] = static_cast<short*>(std::malloc(sizeof(short) * (static_cast<size_t>(frames) + 1)));
    if (!channels[c]) {
      std::free(inter);
      dropOutput();
      return -1;
    }
    for (int i = 0; i < frames; i++) channels[c][i] = inter[static_cast<size_t>(i) * chans + c];
  }
  std::free(inter);
  channelCount = chans;
  rate = r;
  return frames;
}

}  // namespace

EXPORT("dec_input") unsigned char* dec_input(int len) {
  std::free(input);
  input = static_cast<unsigned char*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
  return input;
}

EXPORT("dec_decode") int dec_decode(int len) {
  dropOutput();
  if (!input || len < 4) return -1;
  if (std::memcmp(input, "OggS", 4) == 0) return decodeVorbis(len);
  return -1;
}

EXPORT("dec_channels") int dec_channels() { return channelCount; }

EXPORT("dec_out") short* dec_out(int channel) {
  return channel >= 0 && channel < channelCount ? channels[channel] : nullptr;
}

EXPORT("dec_rate") int dec_rate() { return rate; }
