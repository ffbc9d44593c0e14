// The page's sample decoder for Ogg Vorbis and FLAC: the file is copied to
// the address dec_input gives, dec_decode turns it into 16-bit frames per
// channel, and the page reads them from dec_out. Decoding here rather than with the browser keeps
// the first frame where the file says it is, so a font's loop points stay put.
#include <cstdlib>
#include <cstring>

#define STB_VORBIS_NO_STDIO 1
#define STB_VORBIS_NO_PUSHDATA_API 1
#include <stb/stb_vorbis.h>

#include <FLAC/stream_decoder.h>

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

// FLAC through libFLAC's stream decoder, reading from the input buffer.
// Any decoding error, a stream shorter than its header says or a wrong MD5
// signature fails the whole file: a sample with a hole in it would play
// as a click wherever the hole falls.
struct FlacRead {
  int len = 0;
  int at = 0;
  bool failed = false;
  int frames = 0;
  int capacity = 0;
  FLAC__uint64 total = 0;
};

bool growTo(FlacRead& r, int need) {
  if (need <= r.capacity) return true;
  int cap = r.capacity ? r.capacity : 4096;
  while (cap < need) {
    if (cap > (1 << 29)) return false;
    cap *= 2;
  }
  for (int c = 0; c < channelCount; c++) {
    // One spare frame so an empty stream still has an address to give.
    void* p = std::realloc(channels[c], sizeof(short) * (static_cast<size_t>(cap) + 1));
    if (!p) return false;
    channels[c] = static_cast<short*>(p);
  }
  r.capacity = cap;
  return true;
}

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto& r = *static_cast<FlacRead*>(data);
  const size_t left = static_cast<size_t>(r.len - r.at);
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const size_t n = *bytes < left ? *bytes : left;
  std::memcpy(buffer, input + r.at, n);
  r.at += static_cast<int>(n);
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

void flacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto& r = *static_cast<FlacRead*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = m->data.stream_info;
  if (info.channels == 0 || info.channels > kMaxChannels || info.sample_rate == 0) {
    r.failed = true;
    return;
  }
  channelCount = static_cast<int>(info.channels);
  rate = static_cast<int>(info.sample_rate);
  r.total = info.total_samples;
  if (r.total > (1u << 29)) {
    r.failed = true;
    return;
  }
  if (!growTo(r, r.total ? static_cast<int>(r.total) : 1)) r.failed = true;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* data) {
  auto& r = *static_cast<FlacRead*>(data);
  const int n = static_cast<int>(frame->header.blocksize);
  const int bits = static_cast<int>(frame->header.bits_per_sample);
  if (r.failed || channelCount == 0 || static_cast<int>(frame->header.channels) != channelCount || bits < 4 || bits > 32 ||
      !growTo(r, r.frames + n)) {
    r.failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // 16-bit frames: deeper samples keep their top 16 bits (as the WAV
  // reader does), shallower ones are scaled up.
  for (int c = 0; c < channelCount; c++) {
    short* out = channels[c] + r.frames;
    const FLAC__int32* in = buffer[c];
    if (bits >= 16) {
      for (int i = 0; i < n; i++) out[i] = static_cast<short>(in[i] >> (bits - 16));
    } else {
      for (int i = 0; i < n; i++) out[i] = static_cast<short>(static_cast<unsigned>(in[i]) << (16 - bits));
    }
  }
  r.frames += n;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<FlacRead*>(data)->failed = true;
}

int decodeFlac(int len) {
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  if (!d) return -1;
  FlacRead r;
  r.len = len;
  FLAC__stream_decoder_set_md5_checking(d, true);
  bool ok = FLAC__stream_decoder_init_stream(d, flacRead, nullptr, nullptr, nullptr, nullptr, flacWrite, flacMetadata, flacError, &r) ==
            FLAC__STREAM_DECODER_INIT_STATUS_OK;
  ok = ok && FLAC__stream_decoder_process_until_end_of_stream(d);
  ok = ok && FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM;
  // finish checks the MD5 signature, when the file has one.
  ok = FLAC__stream_decoder_finish(d) && ok;
  FLAC__stream_decoder_delete(d);
  if (!ok || r.failed || channelCount == 0 || (r.total && static_cast<FLAC__uint64>(r.frames) != r.total)) {
    dropOutput();
    return -1;
  }
  return r.frames;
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
  // libFLAC skips an ID3v2 tag in front of the stream itself.
  if (std::memcmp(input, "fLaC", 4) == 0 || std::memcmp(input, "ID3", 3) == 0) return decodeFlac(len);
  return -1;
}

EXPORT("dec_channels") int dec_channels() { return channelCount; }

EXPORT("dec_out") short* dec_out(int channel) {
  return channel >= 0 && channel < channelCount ? channels[channel] : nullptr;
}

EXPORT("dec_rate") int dec_rate() { return rate; }
