#include "engine/src/native/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/src/lib/core.h"
#include "engine/src/native/frames.h"
#include "engine/src/native/plugin_requests.h"
#include "engine/src/native/router.h"
#include "engine/src/native/websocket.h"

namespace marbulon::engine::native {

std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string json_string(std::string_view s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

std::string peer_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string s = "[" + std::string(buf);
    if (a->sin6_scope_id) s += "%" + std::to_string(a->sin6_scope_id);
    return s + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

std::pair<UiSender, UiReceiver> make_ui_queue() {
  return make_queue<UiOut>(/*attached=*/false, kUiQueueLimit, /*bell=*/true);
}

namespace {

std::string hello(const SessionCtx& ctx) {
  std::string h = "{\"latency\":" + json_float(ctx.output_latency) + ",\"maxBlock\":2048,\"midi\":[";
  std::vector<std::string> names = ctx.midi_names ? ctx.midi_names->copy() : std::vector<std::string>{};
  for (size_t i = 0; i < names.size(); i++) {
    if (i) h += ',';
    h += json_string(names[i]);
  }
  h += "],\"sampleRate\":" + json_float(ctx.sample_rate) + ",\"testMidi\":" + (ctx.test_midi ? "true" : "false") +
       ",\"type\":\"hello\"}";
  return h;
}

// Lines of one event text, each one text frame.
base::Status send_lines(WsConn& ws, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end;
    size_t len = stop - start;
    if (end != std::string::npos && len && text[stop - 1] == '\r') len--;
    if (auto st = ws.write_text(std::string_view(text).substr(start, len)); !st) return st;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

base::Status run(int fd, SessionCtx& ctx, EventReceiver& events, WsConn& ws) {
  CmdSender commands = ctx.commands;
  // 5-7. a fresh engine core, the last session's plug-ins let go, the banner
  commands.send(AudioCmd{cmd::Reset{}});
  release_plugins();
  std::fprintf(stderr, "marbulon-engine: UI connected (%s)\n", peer_text(fd).c_str());
  // 9. hello
  if (auto st = reply(ws, hello(ctx)); !st) return st;
  // 10. the queue is ours: attached first, so nothing sent from here on is
  // dropped; what waited before the greeting never reaches the page
  std::lock_guard<std::mutex> lock(events.mu);
  events.rx.set_attached(true);
  // Producers stop queueing first; then what the page never took is freed
  // now rather than when the next page comes.
  struct Detach {
    EventReceiver& e;
    ~Detach() {
      e.rx.set_attached(false);
      while (e.rx.try_recv()) {
      }
    }
  } detach{events};
  while (events.rx.try_recv()) {
  }

  Attachments pending;
  uint64_t pending_bytes = 0;
  std::string frame;
  // With the queue's doorbell the receive also ends as soon as an item is
  // queued, so it waits without a time limit: a 4 ms poll woke this thread
  // 250 times a second to find nothing.
  Doorbell* bell = events.rx.bell();
  if (bell && bell->fd() < 0) bell = nullptr;
  for (;;) {
    // 12. receive
    int wait = kReceiveMs;
    if (bell) {
      bell->arm();
      wait = events.rx.pending() ? 0 : -1;
    }
    auto got = ws.receive(wait, bell ? bell->fd() : -1);
    if (bell) bell->disarm();
    if (!got) {
      if (ws.ended_cleanly()) return {};
      return base::Fail(got.error());
    }
    bool closing = false;
    switch (got->kind) {
      case WsConn::Kind::Text: {
        Attachments atts = std::move(pending);
        pending = Attachments();
        pending_bytes = 0;
        if (auto st = route_message(std::move(got->data), std::move(atts), ctx, ws); !st) return st;
        break;
      }
      case WsConn::Kind::Binary:
        pending_bytes += got->data.size();
        if (pending_bytes > kPendingLimit) return base::Fail("websocket: message too big");
        pending.push_back(decode_frame(got->data));
        break;
      case WsConn::Kind::Close: closing = true; break;
      case WsConn::Kind::None: break;
    }
    // 13. drain
    while (auto item = events.rx.try_recv()) {
      if (auto* t = std::get_if<ui::Text>(&*item)) {
        if (auto st = send_lines(ws, t->text); !st) return st;
      } else {
        auto& c = std::get<ui::Capture>(*item);
        encode_capture(c.samples, c.frames, frame);
        if (auto st = ws.write_binary(frame.data(), frame.size()); !st) return st;
        commands.send(AudioCmd{cmd::Recycle{std::move(c.samples)}});
      }
    }
    // 14. flush
    if (auto st = ws.flush(); !st) return st;
    if (closing) return {};
  }
}

}  // namespace

base::Status serve_ui(int fd, SessionCtx& ctx, EventReceiver& events) {
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return base::Fail(std::strerror(errno));
  // A page that stops reading must not hold the listener for good.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  WsConn ws(fd);
  std::string origin;
  switch (ws.handshake(kHandshakeMs, &origin)) {
    case Handshake::Failed: return {};
    case Handshake::Forbidden: return base::Fail("refused a page from " + origin + " (only this machine's pages may connect)");
    case Handshake::Ok: break;
  }
  return run(fd, ctx, events, ws);
}

}  // namespace marbulon::engine::native
