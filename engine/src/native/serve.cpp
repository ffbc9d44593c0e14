/*
 * Brings the engine process up and keeps it serving. serve_command turns the command words into
 * options, opens the output, makes the queues that join sessions to the audio callback and starts
 * the stream; then it binds the socket and gives it to accept_loop on a thread of its own.
 * accept_loop runs one session after another, each with a fresh context but with the same command
 * queue and event receiver. Start-up failures return a Status; once the loop runs, serve_command
 * no longer returns.
 */
#include "engine/src/native/serve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/src/dspfx/dsp_effects.h"
#include "engine/src/native/midi_watch.h"
#include "engine/src/native/output.h"
#include "engine/src/native/session.h"
#include "internal/base/format.h"
#include "internal/wasmrt/aot.h"

namespace marbulon::engine::native {

uint32_t parse_buffer(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return 128;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 128;
    v = v * 10 + uint64_t(c - '0');
    // Tested at each digit, so v is below 2^32 before the next multiplication and cannot overflow
    // 64 bits. "4294967296" reaches 429496729, then 4294967296, and falls back to 128.
    if (v > 4294967295ull) return 128;
  }
  return uint32_t(v);
}

ServeOptions serve_options(const Words& words) {
  ServeOptions o;
  o.addr = flag_text(words, "--addr", o.addr);
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] != "--buffer") continue;
    if (i + 1 < words.size()) o.buffer = parse_buffer(words[i + 1]);
    break;
  }
  o.silent = has_word(words, "--silent");
  o.test_input = has_word(words, "--test-input");
  o.test_midi = has_word(words, "--test-midi");
  o.lifeline = has_word(words, "--lifeline");
  return o;
}

base::Result<int> bind_listener(const std::string& addr) {
  std::string host = addr, port;
  size_t colon = addr.rfind(':');
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80". The brackets come
  // off below because getaddrinfo takes the bare address.
  if (colon != std::string::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // No AI_PASSIVE is set, so an empty host, as in ":80", resolves to the loopback address and not
  // to every interface.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (colon == std::string::npos || port.empty() ||
      getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    return base::Fail(addr + ": could not resolve to any addresses");
  }
  std::string last = "could not resolve to any addresses";
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Lets a restarted engine bind its port while connections of the previous one are still in
    // TIME_WAIT.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 16) == 0) {
      fd = s;
      break;
    }
    // Read before close, which may overwrite errno. If no address binds, the latest failure is the
    // one reported.
    last = std::strerror(errno);
    close(s);
  }
  freeaddrinfo(res);
  if (fd < 0) return base::Fail(addr + ": " + last);
  return fd;
}

namespace {

// Reads and discards standard input until it ends, which happens when the last writer closes its
// end, for example because the parent process died. An interrupted read is retried; other errors
// end the process too. _exit skips destructors and exit handlers, as other threads are still
// running.
[[noreturn]] void watch_lifeline() {
  char buf[8192];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      std::fflush(stderr);
      _exit(0);
    }
  }
}

void output_error(const std::string& text) { std::fprintf(stderr, "marbulon-engine: audio: %s\n", text.c_str()); }

// Moved into the accept thread, which then owns its share of each part. The audio pointer is plain
// because the layer is a static of serve_command.
struct Listener {
  int fd;
  CmdSender commands;
  std::shared_ptr<wasmrt::Runtime> wasm;
  std::shared_ptr<EventReceiver> events;
  std::shared_ptr<std::atomic<double>> latency;
  std::shared_ptr<MidiNames> midi;
  double rate;
  ServeOptions opts;
  io::AudioLayer* audio;
};

[[noreturn]] void accept_loop(Listener l) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = accept4(l.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
      close(c);
      continue;
    }
    // Made anew for each client, so nothing set on it by one session reaches the next. The latency
    // is the value at the time of connecting.
    SessionCtx ctx;
    ctx.commands = l.commands;
    ctx.wasm = l.wasm;
    ctx.midi_names = l.midi;
    ctx.sample_rate = l.rate;
    ctx.output_latency = l.latency->load();
    ctx.buffer_frames = l.opts.buffer;
    ctx.test_input = l.opts.test_input;
    ctx.test_midi = l.opts.test_midi;
    ctx.audio = l.audio;
    auto st = serve_ui(c, ctx, *l.events);
    if (!st) std::fprintf(stderr, "marbulon-engine: connection: %s\n", st.error().message().c_str());
    if (ctx.audio_input) {
      ctx.audio_input.reset();
    }
    // Always: the output callback stops reading a ring nobody fills.
    l.commands.send(AudioCmd{cmd::Input{}});
  }
}

}  // namespace

base::Status serve_command(const Words& words) {
  ServeOptions opts = serve_options(words);
  if (opts.lifeline) std::thread(watch_lifeline).detach();

  static std::unique_ptr<io::AudioLayer> layer = io::system_audio();
  auto dev = layer->default_output();
  if (!dev) return base::Fail("no audio output device");
  auto cfg = layer->default_output_config(*dev);
  if (!cfg) return base::Fail(cfg.error().message());
  if (cfg->format != io::SampleFormat::F32)
    return base::Fail(std::string("the output device wants ") + io::format_name(cfg->format) +
                      " samples; only f32 is supported so far");
  double rate = cfg->rate;

  auto [cmd_tx, cmd_rx] = make_queue<AudioCmd>();
  // Nobody reads events until a session attaches.
  auto [ui_tx, ui_rx] = make_ui_queue();
  set_ui_sender(ui_tx);

  auto latency = std::make_shared<std::atomic<double>>(0.0);
  static DspEffects fx;
  auto state = std::make_shared<OutputState>();
  state->commands = std::move(cmd_rx);
  state->ui = ui_tx;
  state->latency_cell = latency;
  state->rate = rate;
  state->channels = cfg->channels;
  state->silent = opts.silent;
  state->fx = &fx;
  state->make_host = [rate] { return std::make_unique<ModuleHost>(rate); };
  state->core = new_core(*state);

  auto midi = std::make_shared<MidiNames>();
  // The MIDI layer is made on the watcher's thread: JACK's takes a while.
  std::thread([ui = ui_tx, cmds = cmd_tx, midi] {
    auto layer = io::system_midi();
    MidiWatcher watcher(*layer, ui, cmds, midi);
    watcher.run();
  }).detach();

  auto stream = layer->build_output(
      *dev, *cfg, opts.buffer,
      [state](float* data, size_t samples, const io::OutputTimes& t) {
        output_callback(*state, data, samples, t.callback, t.playback);
      },
      output_error);
  if (!stream) return base::Fail(stream.error().message());
  if (auto st = (*stream)->start(); !st) return base::Fail(st.error().message());
  // Statics are destroyed in reverse order of construction, so on a normal exit, such as after a
  // failed bind, the stream goes before the effects and the audio layer it uses.
  static std::unique_ptr<io::Stream> running;
  running = std::move(*stream);

  auto fd = bind_listener(opts.addr);
  if (!fd) return base::Fail(fd.error().message());

  // Page modules are compiled on the session thread (or taken from the
  // cache); the runtime's lines go where the engine's do.
  wasmrt::SetLog([](const std::string& line) { std::fprintf(stderr, "marbulon-engine: %s\n", line.c_str()); });
  wasmrt::LogRuntimeOnce();
  std::fprintf(stderr, "marbulon-engine: %s at %s Hz, %u-frame buffers%s; UI at ws://%s\n",
               dev->name.value_or("").c_str(), base::FormatG(rate).c_str(), opts.buffer,
               opts.silent ? " (silent)" : "", opts.addr.c_str());

  auto events = std::make_shared<EventReceiver>();
  events->rx = std::move(ui_rx);
  Listener l{*fd, cmd_tx, std::make_shared<wasmrt::Runtime>(kModulePages), events, latency, midi, rate, opts, layer.get()};
  std::thread(accept_loop, std::move(l)).detach();
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace marbulon::engine::native
