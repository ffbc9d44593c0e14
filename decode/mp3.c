/* mp3.wasm: the page's MP3 writer over LAME. mp3_begin sets up a constant
 * bit rate stereo encoder, mp3_input gives room for interleaved float
 * frames that mp3_push then encodes, and mp3_finish flushes the encoder and
 * writes LAME's Info frame (encoder delay and padding, for gapless
 * playback) over the first frame, which LAME keeps free for it. The file
 * stays at mp3_out until the next mp3_begin. Every call answers a negative
 * number (or address 0) when it cannot do its work. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <lame.h>

#define EXPORT(name) __attribute__((export_name(name)))

static lame_t enc;
static float* input;
static int inputFrames;
static unsigned char* out;
static size_t outLen;
static size_t outCap;

static void quiet(const char* fmt, va_list ap) {
  (void)fmt;
  (void)ap;
}

static int room(size_t more) {
  if (outLen + more <= outCap) return 1;
  size_t cap = outCap ? outCap : 1 << 16;
  while (cap < outLen + more) cap *= 2;
  unsigned char* p = realloc(out, cap);
  if (!p) return 0;
  out = p;
  outCap = cap;
  return 1;
}

static void end(void) {
  if (enc) lame_close(enc);
  enc = 0;
}

EXPORT("mp3_begin") int mp3_begin(int rate, int kbps) {
  end();
  outLen = 0;
  /* LAME would take 0 for its defaults; here it is no rate at all. */
  if (rate <= 0 || kbps <= 0) return -1;
  enc = lame_init();
  if (!enc) return -1;
  lame_set_errorf(enc, quiet);
  lame_set_debugf(enc, quiet);
  lame_set_msgf(enc, quiet);
  /* A rate or bit rate MPEG audio does not have is LAME's to choose: it
   * takes the nearest it can write. */
  const int bad = lame_set_in_samplerate(enc, rate) | lame_set_num_channels(enc, 2) | lame_set_VBR(enc, vbr_off) |
                  lame_set_brate(enc, kbps) | lame_set_bWriteVbrTag(enc, 1);
  lame_set_write_id3tag_automatic(enc, 0);
  if (bad || lame_init_params(enc) < 0) {
    end();
    return -1;
  }
  return 0;
}

EXPORT("mp3_input") float* mp3_input(int frames) {
  if (!enc || frames < 0 || frames > (1 << 24)) return 0;
  const int want = frames > 0 ? frames : 1;
  if (want > inputFrames) {
    float* p = realloc(input, sizeof(float) * 2 * (size_t)want);
    if (!p) return 0;
    input = p;
    inputFrames = want;
  }
  return input;
}

EXPORT("mp3_push") int mp3_push(int frames) {
  if (!enc || frames < 0 || frames > inputFrames) return -1;
  if (frames == 0) return 0;
  /* LAME's own bound on what one call may write. */
  const size_t most = (size_t)frames * 5 / 4 + 7200;
  if (!room(most)) return -1;
  const int n = lame_encode_buffer_interleaved_ieee_float(enc, input, frames, out + outLen, (int)most);
  if (n < 0) return -1;
  outLen += (size_t)n;
  return n;
}

EXPORT("mp3_finish") int mp3_finish(void) {
  if (!enc) return -1;
  if (!room(7200)) {
    end();
    return -1;
  }
  const int n = lame_encode_flush(enc, out + outLen, 7200);
  if (n < 0) {
    end();
    return -1;
  }
  outLen += (size_t)n;
  /* The Info frame replaces the frame LAME reserved at the start. */
  const size_t tag = lame_get_lametag_frame(enc, 0, 0);
  if (tag > 0 && tag <= outLen) lame_get_lametag_frame(enc, out, tag);
  end();
  return (int)outLen;
}

EXPORT("mp3_out") unsigned char* mp3_out(void) { return out; }
