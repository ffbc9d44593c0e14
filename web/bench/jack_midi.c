// The JACK side of bench/jack_midi.mjs, compiled by it with `cc … -ljack`.
//
//   jack_midi measure NAME NOTES THRESHOLD
//     A client NAME with a MIDI output "midi_out" and an audio input "in".
//     Every ~100 ms, once "in" has been quiet for 20 ms, its process callback
//     writes a note-on at a frame offset inside the cycle (spread over the
//     whole period) and takes jack_last_frame_time + offset as the note's
//     frame; it then looks for the first sample of "in" above THRESHOLD at or
//     after that frame and prints "lat FRAMES OFFSET XRUNS" (or "miss OFFSET
//     XRUNS" after a second of nothing), XRUNS being those jackd reported
//     from the note-on until 100 ms after the sound. A note-off follows 50 ms after each note-on.
//   jack_midi click NAME
//     A client NAME with a MIDI input "midi_in" and an audio output "out":
//     each note-on becomes a click on "out" from its own frame in the same
//     cycle, so that it adds nothing of its own to the path.
//
// It prints "ready PERIOD RATE" once active and ends on SIGTERM or, in
// measure, after NOTES notes ("done").
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static jack_client_t* client;
static jack_port_t* midi_port;
static jack_port_t* audio_port;
static jack_ringbuffer_t* results;
static volatile sig_atomic_t stop;
static float threshold = 1e-3f;

// The measuring callback's state, touched only by the process thread.
enum { QUIET, WAITING, RELEASING };
static int phase = QUIET;
static jack_nframes_t rate = 48000;
static uint64_t quiet_frames;     // "in" below the threshold since then
static uint64_t next_send;        // not before this frame
static uint64_t sent_at;          // the pending note's frame
static uint64_t off_at;           // when its note-off is due
static uint32_t sent_offset;
static uint32_t seed = 12345;
static int pitch = 60;
static int off_pending;
static int going;  // set once by the main thread: the wiring is in place

// xruns jackd reported to this client (its notification thread counts).
static int xrun_count;
static int sent_xruns;

struct result {
  int32_t frames;  // -1: not heard
  uint32_t offset;
  int32_t xruns;   // the count when the note-on went
};

static uint32_t next_random(void) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

static void put(int32_t frames, uint32_t offset) {
  struct result r = {frames, offset, sent_xruns};
  if (jack_ringbuffer_write_space(results) >= sizeof r) jack_ringbuffer_write(results, (const char*)&r, sizeof r);
}

static int measure(jack_nframes_t n, void* arg) {
  (void)arg;
  void* mbuf = jack_port_get_buffer(midi_port, n);
  const float* in = jack_port_get_buffer(audio_port, n);
  jack_midi_clear_buffer(mbuf);
  uint64_t start = jack_last_frame_time(client);
  // Events in a cycle go in frame order: a due note-off first.
  uint32_t from = 0;
  if (off_pending && off_at < start + n) {
    uint32_t at = off_at > start ? (uint32_t)(off_at - start) : 0;
    unsigned char* m = jack_midi_event_reserve(mbuf, at, 3);
    if (m) {
      m[0] = 0x80;
      m[1] = (unsigned char)pitch;
      m[2] = 0;
      off_pending = 0;
      from = at;
    }
  }
  if (phase == WAITING) {
    uint32_t i = sent_at > start ? (uint32_t)(sent_at - start) : 0;
    for (; i < n; i++) {
      if (fabsf(in[i]) > threshold) {
        put((int32_t)(start + i - sent_at), sent_offset);
        phase = RELEASING;
        break;
      }
    }
    if (phase == WAITING && start + n > sent_at + rate) {
      put(-1, sent_offset);
      phase = RELEASING;
    }
    if (phase == RELEASING) quiet_frames = 0;
    return 0;
  }
  for (uint32_t i = 0; i < n; i++) quiet_frames = fabsf(in[i]) > threshold ? 0 : quiet_frames + 1;
  if (phase == RELEASING && !off_pending) phase = QUIET;
  if (!__atomic_load_n(&going, __ATOMIC_ACQUIRE) || phase != QUIET || quiet_frames < rate / 50 || start < next_send) return 0;
  uint32_t offset = next_random() % n;
  if (offset < from) offset = from;
  unsigned char* m = jack_midi_event_reserve(mbuf, offset, 3);
  if (!m) return 0;
  pitch = 60 + (int)(next_random() % 12);
  m[0] = 0x90;
  m[1] = (unsigned char)pitch;
  m[2] = 100;
  sent_offset = offset;
  sent_at = start + offset;
  sent_xruns = __atomic_load_n(&xrun_count, __ATOMIC_RELAXED);
  off_at = sent_at + rate / 20;
  off_pending = 1;
  next_send = sent_at + rate / 10;
  phase = WAITING;
  return 0;
}

// The peer: a click from each note-on's frame, carried on into the next
// cycles until it has lasted 256 frames.
static uint32_t click_left;

static int click(jack_nframes_t n, void* arg) {
  (void)arg;
  void* mbuf = jack_port_get_buffer(midi_port, n);
  float* out = jack_port_get_buffer(audio_port, n);
  uint32_t i = 0;
  uint32_t count = jack_midi_get_event_count(mbuf);
  for (uint32_t e = 0; e <= count; e++) {
    jack_midi_event_t ev;
    uint32_t until = n;
    int on = 0;
    if (e < count && jack_midi_event_get(&ev, mbuf, e) == 0) {
      until = ev.time < n ? ev.time : n;
      on = ev.size >= 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] > 0;
    }
    for (; i < until; i++) {
      out[i] = click_left ? 0.5f : 0.0f;
      if (click_left) click_left--;
    }
    if (on) click_left = 256;
  }
  return 0;
}

static int on_xrun(void* arg) {
  (void)arg;
  __atomic_fetch_add(&xrun_count, 1, __ATOMIC_RELAXED);
  return 0;
}

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static void on_shutdown(void* arg) {
  (void)arg;
  stop = 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "measure") && strcmp(argv[1], "click"))) {
    fprintf(stderr, "usage: %s measure NAME NOTES THRESHOLD | click NAME\n", argv[0]);
    return 2;
  }
  int measuring = !strcmp(argv[1], "measure");
  long notes = measuring && argc > 3 ? atol(argv[3]) : 0;
  if (measuring && argc > 4) threshold = (float)atof(argv[4]);
  jack_status_t status;
  client = jack_client_open(argv[2], JackNoStartServer | JackUseExactName, &status);
  if (!client) {
    fprintf(stderr, "jack_client_open failed (status 0x%x)\n", (unsigned)status);
    return 1;
  }
  rate = jack_get_sample_rate(client);
  if (measuring) {
    midi_port = jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    audio_port = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  } else {
    midi_port = jack_port_register(client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    audio_port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  }
  results = jack_ringbuffer_create(4096 * sizeof(struct result));
  if (!midi_port || !audio_port || !results) {
    fprintf(stderr, "ports could not be made\n");
    return 1;
  }
  jack_ringbuffer_mlock(results);
  jack_set_process_callback(client, measuring ? measure : click, NULL);
  jack_on_shutdown(client, on_shutdown, NULL);
  jack_set_xrun_callback(client, on_xrun, NULL);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (jack_activate(client)) {
    fprintf(stderr, "jack_activate failed\n");
    return 1;
  }
  printf("ready %u %u\n", (unsigned)jack_get_buffer_size(client), (unsigned)rate);
  fflush(stdout);
  if (measuring) {
    // "go" on standard input starts the notes.
    char line[64];
    if (!fgets(line, sizeof line, stdin)) stop = 1;
    __atomic_store_n(&going, 1, __ATOMIC_RELEASE);
  }
  long got = 0;
  while (!stop && (!measuring || got < notes)) {
    struct result r;
    while (jack_ringbuffer_read_space(results) >= sizeof r) {
      jack_ringbuffer_read(results, (char*)&r, sizeof r);
      // The notification comes on a thread of no priority, on a busy
      // machine well after the cycle it is about: those of the next 100 ms
      // count too, so that a note counted clean had no xrun near it.
      usleep(100000);
      r.xruns = __atomic_load_n(&xrun_count, __ATOMIC_RELAXED) - r.xruns;
      if (r.frames < 0) printf("miss %u %d\n", r.offset, r.xruns);
      else printf("lat %d %u %d\n", r.frames, r.offset, r.xruns);
      got++;
    }
    fflush(stdout);
    usleep(10000);
  }
  jack_deactivate(client);
  jack_client_close(client);
  jack_ringbuffer_free(results);
  if (measuring) printf("done\n");
  fflush(stdout);
  return 0;
}
