// serve under a JACK dummy server: start-up, lifeline, listener and the
// session as a page sees them.
#include "engine/src/native/serve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/src/native/jack_for_test.h"
#include "engine/src/native/proc_for_test.h"
#include "engine/src/native/websocket.h"
#include "engine/src/native/wsclient_for_test.h"
#include "internal/wasmrt/wasmrt.h"

namespace marbulon::engine::native {
namespace {

using testing::JackServer;
using testing::Proc;
using testing::WsClient;

// A port that is free now, below the range the system hands out to the
// local ends of connections (and to listeners on port 0), so that no
// connection takes it before the engine binds it.
int free_port() {
  // Seeded once per process, so repeated calls go on drawing new numbers. The draw covers 20000 to
  // 31999; Linux by default hands out ports from 32768 up.
  static std::mt19937 pick(std::random_device{}());
  for (;;) {
    int port = 20000 + static_cast<int>(pick() % 12000);
    // The trial socket is closed again, so the port is merely likely to be free later; Engine::up
    // copes with losing it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return port;
  }
}

// The buffer cases sit on both sides of the rule's edges: 4294967295 is kept and one more falls
// back to 128, "+64" is a number and a lone "+" is not, and "0" is taken as it stands.
TEST(ServeOptions, BufferTextAndFirstOccurrence) {
  struct Case {
    const char* text;
    uint32_t v;
  } cases[] = {{"256", 256}, {"+64", 64}, {"0", 0}, {"-1", 128}, {"abc", 128}, {"", 128},
               {"4294967296", 128}, {"4294967295", 4294967295u}, {"+", 128}, {"1.5", 128}};
  for (auto& c : cases) EXPECT_EQ(parse_buffer(c.text), c.v) << c.text;
  // The first --addr wins, the unknown --foo is passed over, and a --buffer with no word after it
  // leaves the default.
  auto o = serve_options({"serve", "--addr", "localhost:9000", "--addr", "x:1", "--foo", "--buffer"});
  EXPECT_EQ(o.addr, "localhost:9000");
  EXPECT_EQ(o.buffer, 128u);
  EXPECT_FALSE(o.silent);
  EXPECT_EQ(serve_options({"serve"}).addr, "127.0.0.1:47822");
}

// The host must match as a whole: 127.0.0.1.evil.com and localhost.evil start like a local name
// and still fail. Any 127.x address passes, the scheme must be http or https in either letter
// case, and a user part before the host is refused.
TEST(Origin, OnlyThisMachinesPagesPass) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {{"http://127.0.0.1:47821", true}, {"http://localhost:8080", true}, {"https://127.9.0.1", true},
               {"http://[::1]:5173", true},      {"HTTP://LOCALHOST", true},      {"null", false},
               {"http://evil.example", false},   {"http://127.0.0.1.evil.com", false}, {"file://", false},
               {"http://localhost.evil:80", false}, {"ws://127.0.0.1", false}, {"http://user@127.0.0.1", false}};
  for (auto& c : cases) EXPECT_EQ(loopback_origin(c.origin), c.ok) << c.origin;
}

// The key is the sample one of RFC 6455. The raw requests further down send the same key, and the
// hello test looks for this same answer in the response.
TEST(Handshake, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// An engine process on its own port, attached to the JACK server that the tests share. Members are
// initialised in the order declared, and that order matters: the port is chosen before proc builds
// its arguments from it, and extra is copied into those arguments before extra_ takes it over.
struct Engine {
  JackServer& jack;
  int port;
  Proc proc;
  std::vector<std::string> extra_;
  explicit Engine(const std::string&, std::vector<std::string> extra = {})
      : jack(testing::shared_jack()),
        port(free_port()),
        proc(testing::engine_bin(), args(extra, port), {jack.env()}),
        extra_(std::move(extra)) {}
  static std::vector<std::string> args(std::vector<std::string> extra, int port) {
    // --lifeline is in every argument list made here, because the destructor ends the engine by
    // closing its standard input.
    std::vector<std::string> a = {"serve", "--addr", "127.0.0.1:" + std::to_string(port), "--lifeline"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Ended by its lifeline first, so its JACK clients leave before the server.
  ~Engine() {
    proc.close_stdin();
    proc.finish(5000);
  }
  // A loaded machine's JACK server can refuse a client's start-up probe
  // (the engine then finds no output device, or loses it); start it again,
  // a few times.
  // The port was free when chosen, but any connection on the machine may
  // take it as its own end before the engine binds it: then another port.
  bool up() {
    if (!jack.ok()) return false;
    for (int attempt = 1;; attempt++) {
      if (proc.wait_err("; UI at ws://", 15000)) return true;
      // At most five starts are made, and an engine that is still running without its banner is
      // not started again. A taken port needs new arguments; a JACK refusal is retried with the
      // old ones; any other exit is a real failure.
      if (attempt == 5 || !proc.exited(0)) return false;
      if (proc.err_text.find(": Address already in use") != std::string::npos) {
        port = free_port();
        proc.respawn(args(extra_, port));
      } else if (proc.jack_refused()) {
        proc.respawn();
      } else {
        return false;
      }
    }
  }
  std::string line() const { return "; UI at ws://127.0.0.1:" + std::to_string(port) + "\n"; }
};

TEST(Serve, StartsTheStreamThenListensAndEndsByItsLifeline) {
  Engine e("start", {"--silent"});
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  // The whole of the error output is compared, so a stray warning at start-up fails the test as
  // well. The wasm line is printed before the banner.
  EXPECT_EQ(e.proc.err_text, "marbulon-engine: wasm: plug-ins run " + wasmrt::RuntimeDescription() +
                                 "\nmarbulon-engine: system at 48000 Hz, 128-frame buffers (silent); UI at ws://127.0.0.1:" +
                                 std::to_string(e.port) + "\n");
  // The engine's port in JACK's own listing shows that the stream is running, independently of
  // what the engine prints.
  std::string ports;
  e.jack.tool("jack_lsp", {}, &ports);
  EXPECT_NE(ports.find("marbulon-engine:outport 0"), std::string::npos) << ports;
  e.proc.close_stdin();
  EXPECT_EQ(e.proc.finish(5000), 0);
}

TEST(Serve, ATakenPortFailsAfterTheStreamStarted) {
  JackServer& jack = testing::shared_jack();
  ASSERT_TRUE(jack.ok());
  // Port 0 lets the system pick a free port, which getsockname then reads back. The listener stays
  // open until the end of the test so that the engine's bind must fail.
  auto l = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(l);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(*l, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Proc p(testing::engine_bin(), {"serve", "--addr", addr}, {jack.env()});
  EXPECT_EQ(p.finish_under_jack(15000), 1);
  // Neither the wasm line nor the banner appears, since both are printed after the bind. No
  // lifeline is passed: a failed start ends by itself, with status 1.
  EXPECT_EQ(p.err_text, "marbulon-engine: " + addr + ": Address already in use\n");
  close(*l);
}

TEST(Serve, NoServerMeansNoOutputDevice) {
  // No JACK server by this name, and these machines have no sound card.
  Proc p(testing::engine_bin(), {"serve", "--addr", "127.0.0.1:0"}, {"JACK_DEFAULT_SERVER=mbe-none-here"});
  int st = p.finish(15000);
  // With a real device the engine starts and prints its banner, and then there is nothing to test.
  if (p.err_text.find("UI at ws://") != std::string::npos) GTEST_SKIP() << "this machine has an audio device";
  EXPECT_EQ(st, 1);
  EXPECT_EQ(p.err_text, "marbulon-engine: no audio output device\n");
}

TEST(Session, HelloComesFirstThenTheEnginesEvents) {
  Engine e("hello");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // stale latency events pile up meanwhile
  WsClient c(e.port);
  std::string head = c.upgrade();
  ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // The first frame must be the hello, although the engine has been making events since before the
  // connection.
  auto [op, hello] = c.next();
  EXPECT_EQ(op, 1);
  EXPECT_EQ(hello.rfind("{\"latency\":", 0), 0u) << hello;
  EXPECT_NE(hello.find(",\"maxBlock\":2048,\"midi\":[],\"sampleRate\":48000.0,\"testMidi\":false,\"type\":\"hello\"}"),
            std::string::npos)
      << hello;
  c.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1}]})");
  c.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,2,69,100]}]})");
  c.text(R"({"type":"play","fromSec":0})");
  // A position with playing set shows that the three commands passed through the queue to the
  // engine core and that its events come back to the page.
  std::string pos = c.text_with("\"playing\":true");
  EXPECT_EQ(pos.rfind("{\"type\":\"pos\",", 0), 0u) << pos;
  EXPECT_TRUE(e.proc.wait_err("marbulon-engine: UI connected (127.0.0.1:", 3000)) << e.proc.err_text;
}

// Each bad message breaks one rule of read_head: an id that is a number, no type, an empty array,
// a bare string, a repeated key, null for a boolean, and text after the end of the JSON. The first
// has a type that the router does not handle itself, yet it is refused, because listed keys are
// checked before the type is looked at.
TEST(Session, RouterAnswersBadMessagesAndForwardsTheRest) {
  Engine e("router");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient c(e.port);
  c.upgrade();
  c.next();
  struct Case {
    const char* text;
  } bad[] = {{R"({"type":"param","id":5,"idx":0,"value":1})"}, {R"({"id":"x"})"}, {"[]"}, {"\"x\""},
             {R"({"type":"a","type":"b"})"}, {R"({"type":"input","on":null})"}, {R"({"type":"stop"} x)"}};
  for (auto& b : bad) {
    c.text(b.text);
    auto [op, p] = c.next();
    EXPECT_EQ(op, 1);
    EXPECT_EQ(p.rfind("{\"type\":\"error\",\"message\":\"bad message: ", 0), 0u) << b.text << " -> " << p;
  }
  // Unknown to the program, so the engine core answers it.
  c.text(R"({"type":"Dsp"})");
  std::string e1 = c.text_with("\"type\":\"error\"");
  EXPECT_NE(e1.find("Dsp"), std::string::npos) << e1;
  // The load fails and its error arrives as an event. The editor request after it then finds no
  // plugin by that id, so the two messages depend on this order.
  c.text(R"({"type":"pluginLoad","id":"d1","path":"/x.vst3"})");
  EXPECT_EQ(c.text_with("pluginError"), R"({"error":"VST3 hosting is macOS-only so far","id":"d1","type":"pluginError"})");
  c.text(R"({"type":"pluginEditor","id":"d1"})");
  EXPECT_EQ(c.text_with("pluginError"), R"({"error":"that plugin isn't loaded","id":"d1","type":"pluginError"})");
}

// The replies of the program's own module requests, skipping the engine's
// events, up to and including dspok ("" on time-out).
std::vector<std::string> module_replies(WsClient& c) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // Short waits, so that the deadline is checked even when no frame comes.
    auto [op, p] = c.next(100);
    if (op != 1) continue;
    // The quote and the space make this match a message such as "plugin a failed" but not the key
    // "plugins" in other events.
    if (p.find("\"plugin ") != std::string::npos || p.find("dspok") != std::string::npos) got.push_back(p);
    if (p.find("dspok") != std::string::npos) break;
  }
  return got;
}

std::string module_frame(const char* name) {
  auto b = wasmrt::ReadFile(std::string(MARBULON_ENGINE_WAT_DIR) + "/" + name + ".wasm");
  EXPECT_TRUE(b.has_value()) << name;
  // Kind byte 0: bytes.
  return std::string(1, '\0') + (b ? std::string(b->begin(), b->end()) : std::string());
}

// Binary frames sent ahead of a text message become its attachments, numbered from 0 in the order
// sent: imports is 0 and gain is 1. So a fails on its imports, b compiles, c finds attachment 1
// already used, and the second b is skipped as a known name before its index 5 matters. That makes
// two errors and one dspok.
TEST(Session, DspReportsEachFailedModuleInOrderThenDspok) {
  Engine e("dsp");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient c(e.port);
  c.upgrade();
  c.next();
  c.binary(module_frame("imports"));
  c.binary(module_frame("gain"));
  // c names the attachment b took: it compiles from no bytes and fails.
  c.text(R"({"type":"dsp","plugins":[{"name":"a","bytes":{"$bin":0}},{"name":"b","bytes":{"$bin":1}},)"
         R"({"name":"c","bytes":{"$bin":1}},{"name":"b","bytes":{"$bin":5}}],"meterKinds":["b:0"]})");
  auto got = module_replies(c);
  ASSERT_EQ(got.size(), 3u) << (got.empty() ? "" : got.back());
  EXPECT_EQ(got[0], R"({"message":"plugin a failed: plugins can't import anything","type":"error"})");
  EXPECT_EQ(got[1].rfind(R"({"message":"plugin c failed: )", 0), 0u) << got[1];
  EXPECT_EQ(got[2], R"({"type":"dspok","maxBlock":2048,"pool":8})");
  // Known names are skipped; a failed one may come again.
  c.binary(module_frame("minimal"));
  // Uses the array forms of a plugin and of a reference. Numbering starts at 0 again for this
  // message. b is known and skipped without using up the attachment, so a, which failed before,
  // can now compile from it; dspok is the only reply.
  c.text(R"({"type":"dsp","plugins":[["b",{"$bin":0}],["a",[0]]]})");
  got = module_replies(c);
  ASSERT_EQ(got.size(), 1u) << got.front();
  EXPECT_EQ(got[0], R"({"type":"dspok","maxBlock":2048,"pool":8})");
}

TEST(Session, PluginListScansEachBundleInAChildOfTheEngine) {
  char tmpl[] = "/tmp/mbe-scan-XXXXXX";
  std::string root = mkdtemp(tmpl);
  // An empty directory with the right ending is enough to be scanned, and it cannot load. Its
  // failure is reported as the exit code of a child process, while the engine lives on to send the
  // list.
  std::string bundle = root + "/Thing.vst3";
  mkdir(bundle.c_str(), 0755);
  Engine e("scan", {});
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient c(e.port);
  c.upgrade();
  c.next();
  // The router drops the empty folder name, so the reply's "extra" holds just the temporary
  // directory.
  c.text(R"({"type":"pluginList","folders":["", ")" + root + R"("],"rescan":true})");
  std::string list = c.text_with("\"type\":\"pluginList\"", 15000);
  EXPECT_NE(list.find("\"plugins\":[{\"error\":\"it failed to load (exit code: 1)\",\"format\":\"vst3\",\"path\":\"" + bundle +
                      "\"}]"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("extra":[")" + root + R"("],"missing":[])"), std::string::npos) << list;
  // The bundle goes first, since rmdir removes only empty directories.
  rmdir(bundle.c_str());
  rmdir(root.c_str());
}

TEST(Session, FakeMidiOnlyWithItsFlag) {
  Engine e("fakemidi", {"--test-midi"});
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient c(e.port);
  c.upgrade();
  EXPECT_NE(c.next().second.find("\"testMidi\":true"), std::string::npos);
  // 144.0 is skipped for its point, which leaves two numbers, so this message sends nothing. In
  // the next one -1 is skipped, 400 becomes 144 and the 7 is never reached. The event awaited
  // below can therefore come only from the second message.
  c.text(R"({"type":"fakeMidi","data":[144.0,60,100]})");
  c.text(R"({"type":"fakeMidi","data":[-1,400,60,100,7]})");
  std::string m = c.text_with("\"type\":\"midi\"");
  EXPECT_NE(m.find("\"data\":[144,60,100]"), std::string::npos) << m;
}

TEST(Session, RawRequestsGetTheirAnswerAndTheNextClientIsServed) {
  Engine e("raw");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  // Marks the end of the start-up output, so that the count at the end covers just what the
  // clients below caused.
  size_t banner = e.proc.err_text.size();
  {
    WsClient probe(e.port);  // the desktop shell's readiness probe
  }
  {
    WsClient plain(e.port);
    plain.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The condition is never true, so read_until runs until the peer closes or the time is up. A
    // request without an upgrade is closed with no answer.
    EXPECT_TRUE(plain.read_until([] { return false; }, 2000) == false && plain.closed);
    EXPECT_EQ(plain.in, "");
  }
  {
    WsClient many(e.port);
    std::string req = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // These 125 headers and the four above make 129, more than the handshake accepts.
    for (int i = 0; i < 125; i++) req += "X-" + std::to_string(i) + ": 1\r\n";
    many.send_raw(req + "\r\n");
    many.read_until([] { return false; }, 2000);
    EXPECT_EQ(many.in, "");
  }
  {
    WsClient evil(e.port);
    // A refused origin does get an HTTP answer, unlike the two requests before it, and it leaves a
    // line in the log.
    std::string head = evil.upgrade("Origin: http://evil.example\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
  }
  EXPECT_TRUE(e.proc.wait_err("connection: ", 3000));
  {
    WsClient big(e.port);
    big.upgrade("Origin: http://127.0.0.1:47821\r\n");
    EXPECT_EQ(big.next().first, 1);
    // A frame header announcing more than the limit ends the session at once.
    std::string f = "\x82\xFF";
    for (int i = 0; i < 8; i++) f += char(i == 3 ? 0x50 : 0);  // 0x50 << 32 bytes
    f += "abcd";
    big.send_raw(f);
    big.read_until([] { return false; }, 3000);
    EXPECT_TRUE(big.closed);
  }
  {
    WsClient badutf(e.port);
    badutf.upgrade();
    badutf.next();
    // The byte 0xFF occurs nowhere in valid UTF-8, and text frames must be valid.
    badutf.text("{\"type\":\"\xff\"}");
    badutf.read_until([] { return false; }, 3000);
    EXPECT_TRUE(badutf.closed);
  }
  {
    WsClient ok(e.port);
    ok.upgrade();
    EXPECT_NE(ok.next().second.find("\"type\":\"hello\""), std::string::npos);
    // A ping (opcode 9) must come back as a pong (0xA) with the same payload. The close frame
    // after it carries code 1000, 0x03E8 with the high byte first, and is answered by a close.
    ok.frame(0x9, "hi");
    auto pong = ok.next();
    EXPECT_EQ(pong.first, 0xA);
    EXPECT_EQ(pong.second, "hi");
    ok.frame(0x8, "\x03\xe8");
    auto close_reply = ok.next();
    EXPECT_EQ(close_reply.first, 0x8);
  }
  e.proc.wait_err("UI connected", 3000);
  // The log comes through a pipe from another process, so its last lines get time to arrive before
  // pump reads them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e.proc.pump(50);
  std::string log = e.proc.err_text.substr(banner);
  // One line for the refused page, one each for the over-size frame and
  // the bad text; the probe, plain GET and over-long request print nothing.
  size_t lines = 0, conn = 0;
  for (size_t p = 0; (p = log.find('\n', p)) != std::string::npos; p++) lines++;
  for (size_t p = 0; (p = log.find("connection: ", p)) != std::string::npos; p++) conn++;
  EXPECT_EQ(conn, 3u) << log;
  EXPECT_NE(log.find("connection: refused a page from http://evil.example"), std::string::npos) << log;
  // big, badutf and ok got through the handshake, so six lines are expected in all.
  EXPECT_EQ(lines, conn + 3) << log;  // plus three "UI connected" lines
}

TEST(Session, TwoClientsAreServedOneAfterTheOther) {
  Engine e("two");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient first(e.port);
  first.upgrade();
  EXPECT_EQ(first.next().first, 1);
  WsClient second(e.port);
  // The kernel completes this connection from the listen backlog and buffers the request, so
  // sending works although the engine has not accepted it yet. The request is read once the first
  // session is over.
  second.send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_FALSE(second.read_until([&] { return !second.in.empty(); }, 500)) << "answered while the first runs";
  first.frame(0x8, "\x03\xe8");
  first.next();
  EXPECT_TRUE(second.read_until([&] { return second.in.find("\r\n\r\n") != std::string::npos; }, 5000));
}

}  // namespace
}  // namespace marbulon::engine::native

namespace marbulon::engine::native {
namespace {

TEST(Session, TheTestToneReachesThePageInCaptureChunks) {
  Engine e("tone", {"--test-input"});
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient c(e.port);
  c.upgrade();
  c.next();
  c.text(R"({"type":"devices"})");
  // JACK lists its clients' ports as devices too; the tone comes first.
  std::string dev = c.text_with("\"type\":\"devices\"");
  EXPECT_EQ(dev.rfind(R"x({"inputs":[{"id":"test","label":"Test tone (a beep each second)"},{"id":"system","label":"system"})x", 0), 0u) << dev;
  EXPECT_NE(dev.find(R"(],"midi":[],"type":"devices"})"), std::string::npos) << dev;
  c.text(R"({"type":"input","on":true,"device":"test"})");
  EXPECT_EQ(c.text_with("\"type\":\"input\""),
            R"({"channels":1,"deviceId":"test","deviceRate":48000.0,"label":"Test tone","ok":true,"type":"input"})");
  EXPECT_TRUE(e.proc.wait_err("marbulon-engine: input: Test tone (1 ch at 48000 Hz)\n", 3000)) << e.proc.err_text;
  c.text(R"({"type":"capture","on":true})");
  c.text(R"({"type":"play","fromSec":0})");
  std::vector<float> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Two seconds of stereo at 48000 Hz are 192000 floats. The check below is content with half of
  // that, so a slow machine that reaches the time limit can still pass.
  while (got.size() < 2 * 48000 * 2 && std::chrono::steady_clock::now() < until) {
    auto [op, p] = c.next(100);
    if (op != 2) continue;
    size_t n = p.size() / 4;
    size_t at = got.size();
    got.resize(at + n);
    std::memcpy(got.data() + at, p.data(), n * 4);
  }
  ASSERT_GE(got.size(), size_t(2 * 48000)) << "a second of capture";
  float peak = 0;
  size_t crossings = 0, loud = 0;
  // Samples are interleaved, so steps of two stay on the left channel.
  for (size_t i = 0; i + 2 < got.size(); i += 2) {
    peak = std::max(peak, std::fabs(got[i]));
    // Counts only the beeps, as the silence between them would stretch the time. One loud sample
    // of the pair is enough, because a sample next to a zero crossing may itself be close to zero.
    if (std::fabs(got[i]) > 0.01f || std::fabs(got[i + 2]) > 0.01f) {
      loud++;
      if ((got[i] < 0) != (got[i + 2] < 0)) crossings++;
    }
  }
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // 660 Hz crosses zero 1320 times a second of beep.
  double hz = crossings / 2.0 / (loud / 48000.0);
  EXPECT_NEAR(hz, 660.0, 20.0);
  c.text(R"({"type":"input","on":false})");
  EXPECT_EQ(c.text_with("\"type\":\"input\""), R"({"type":"input","ok":true,"closed":true})");
}

// The song position in a pos event, or -1.
double pos_sec(const std::string& pos) {
  size_t at = pos.find("\"sec\":");
  // 6 is the length of the searched key with its quotes and colon; stod stops at the first
  // character that cannot belong to the number.
  return at == std::string::npos ? -1 : std::stod(pos.substr(at + 6));
}

// The loudest sample of the engine's left output port over `seconds`, as
// jack_rec records it and sox measures it; -1 when either tool fails.
double heard_peak(JackServer& jack, int seconds, std::string& log) {
  // An array and not a literal, because mkdtemp writes the chosen name over the X's.
  char dir[] = "/tmp/heard-XXXXXX";
  if (!mkdtemp(dir)) return -1;
  std::string wav = std::string(dir) + "/out.wav";
  double peak = -1;
  if (jack.tool("jack_rec", {"-f", wav, "-d", std::to_string(seconds), "marbulon-engine:outport 0",
                             "marbulon-engine:outport 1"},
                &log, 20000) == 0) {
    // remix 1 keeps the left channel, and -n discards the audio. sox prints its statistics to
    // standard error, which is why err_text is searched.
    Proc sox("sox", {wav, "-n", "remix", "1", "stat"});
    if (sox.finish(20000) == 0) {
      log += sox.err_text;
      size_t at = sox.err_text.find("Maximum amplitude:");
      if (at != std::string::npos) peak = std::stod(sox.err_text.substr(at + 18));
    }
  }
  unlink(wav.c_str());
  rmdir(dir);
  return peak;
}

TEST(Session, APlayedSongIsHeardAndSilentRecordsSilenceWhileItPlays) {
  struct Case {
    bool silent;
  } cases[] = {{false}, {true}};
  for (auto& c : cases) {
    Engine e("heard", c.silent ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
    ASSERT_TRUE(e.up()) << e.proc.err_text;
    WsClient ws(e.port);
    ws.upgrade();
    ASSERT_NE(ws.text_with("\"type\":\"hello\""), "");
    // A held organ A4 at full volume, longer than the recording.
    ws.text(R"({"type":"tracks","tracks":[{"id":"a","program":16,"volume":1}]})");
    ws.text(R"({"type":"load","tracks":[{"id":"a","program":16,"notes":[0,8,69,100]}]})");
    ws.text(R"({"type":"play","fromSec":0})");
    // Read before the recording starts, so that the recorded second lies between this position and
    // the later one.
    double before = pos_sec(ws.text_with("\"playing\":true"));
    ASSERT_GE(before, 0);
    std::string log;
    double peak = heard_peak(e.jack, 1, log);
    ASSERT_GE(peak, 0) << log;
    // Exactly zero is expected: silent output is made of zero samples, not merely quiet ones.
    if (c.silent) EXPECT_EQ(peak, 0.0) << log;
    else EXPECT_GT(peak, 0.05) << log;
    // The song went on all the same: a second of it passed while recording.
    double after = before;
    // Position events queued during the recording are read one by one until one is late enough.
    // The margin of 0.1 s allows for the spacing of events, and an empty answer means that they
    // stopped.
    for (int i = 0; i < 2000 && after < before + 0.9; i++) {
      std::string pos = ws.text_with("\"playing\":true", 1000);
      if (pos.empty()) break;
      after = pos_sec(pos);
    }
    EXPECT_GE(after, before + 0.9) << "silent=" << c.silent;
  }
}

// A float WAV of interleaved stereo at 48 kHz, as sox reads it.
std::string float_wav(const std::string& samples) {
  // Numbers are appended in the machine's own byte order. WAV is little-endian, so the header
  // comes out right on a little-endian host.
  auto u32 = [](std::string& o, uint32_t v) { o.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::string& o, uint16_t v) { o.append(reinterpret_cast<const char*>(&v), 2); };
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of header remain, plus the samples.
  // For 96000 frames of 8 bytes that is 768000 + 36 = 768036.
  u32(h, uint32_t(36 + samples.size()));
  h += "WAVEfmt ";
  u32(h, 16);
  u16(h, 3);  // IEEE float
  u16(h, 2);
  u32(h, 48000);
  u32(h, 48000 * 8);
  u16(h, 8);
  u16(h, 32);
  h += "data";
  u32(h, uint32_t(samples.size()));
  return h + samples;
}

double stat_field(const std::string& text, const std::string& name) {
  size_t at = text.find(name);
  // A missing field gives NaN, which is near nothing, so an EXPECT_NEAR on it fails and does not
  // pass by chance.
  return at == std::string::npos ? NAN : std::stod(text.substr(at + name.size()));
}

TEST(Session, ABounceArrivesAsCapEventsEachBeforeItsAudio) {
  const std::string program = "16";  // an organ: a steady held tone
  const std::string song[] = {
      R"({"type":"tracks","tracks":[{"id":"a","program":)" + program + R"(,"volume":1}]})",
      R"({"type":"load","tracks":[{"id":"a","program":)" + program + R"(,"notes":[0,3,69,100]}]})"};
  Engine e("bounce");
  ASSERT_TRUE(e.up()) << e.proc.err_text;
  WsClient ws(e.port);
  ws.upgrade();
  ASSERT_NE(ws.text_with("\"type\":\"hello\""), "");
  for (auto& m : song) ws.text(m);
  ws.text(R"({"type":"bounce","fromSec":0,"toSec":2,"tail":0})");
  std::string audio, bounced;
  int caps = 0, chunks = 0;
  std::vector<uint64_t> cap_frames;
  // The bounced event may overtake the last audio, so the loop goes on until every cap event seen
  // has its chunk too.
  while (bounced.empty() || chunks < caps) {
    auto [op, p] = ws.next(5000);
    ASSERT_NE(op, -1) << "the bounce stalled after " << caps << " cap events and " << chunks << " chunks";
    if (op == 1) {
      if (p.rfind("{\"type\":\"cap\",\"bounce\":true", 0) == 0) {
        caps++;
        cap_frames.push_back(uint64_t(stat_field(p, "\"frames\":")));
      }
      if (p.find("\"type\":\"bounced\"") != std::string::npos) bounced = p;
    } else if (op == 2) {
      ASSERT_LT(chunks, caps) << "audio before its cap event";
      // A frame is two floats, 8 bytes. Chunks are matched to cap events by their order alone.
      EXPECT_EQ(p.size(), cap_frames[size_t(chunks)] * 8) << "chunk " << chunks;
      chunks++;
      audio += p;
    }
  }
  // From 0 to 2 s with no tail is 2 * 48000 = 96000 frames.
  EXPECT_EQ(bounced, "{\"type\":\"bounced\",\"frames\":96000,\"chunks\":" + std::to_string(caps) + ",\"rate\":48000}");

  char dir[] = "/tmp/bounce-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string wav = std::string(dir) + "/b.wav", msgs = std::string(dir) + "/song.jsonl";
  // A destructor does the removal because a failed ASSERT returns from the middle of the test. The
  // files go before the directory, which must be empty.
  struct Cleanup {
    std::string dir, wav, msgs;
    ~Cleanup() {
      unlink(wav.c_str());
      unlink(msgs.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{dir, wav, msgs};
  {
    // Both streams are closed by the end of this block, the first one already at the end of its
    // statement, so the programs started below read complete files.
    std::ofstream(wav, std::ios::binary) << float_wav(audio);
    std::ofstream m(msgs);
    for (auto& line : song) m << line << "\n";
    m << R"({"type":"play","fromSec":0})" << "\n";
  }
  Proc sox("sox", {wav, "-n", "remix", "1", "stat"});
  // Below its second harmonic only the fundamental is left to count.
  Proc pitch("sox", {wav, "-n", "remix", "1", "sinc", "-600", "stat"});
  // Renders the same song offline as a reference for the bounce.
  Proc render(testing::engine_bin(), {"render", msgs, "--seconds", "2"});
  ASSERT_EQ(sox.finish(20000), 0) << sox.err_text;
  ASSERT_EQ(pitch.finish(20000), 0) << pitch.err_text;
  ASSERT_EQ(render.finish(60000), 0) << render.err_text;
  EXPECT_NEAR(stat_field(sox.err_text, "Length (seconds):"), 2.0, 1e-6) << sox.err_text;
  double rendered_db = stat_field(render.out_text, "peak ");
  // sox gives the peak as an amplitude and render gives it in decibels, hence the conversion: 0.5
  // becomes about -6.02 dB.
  double bounced_db = 20 * std::log10(stat_field(sox.err_text, "Maximum amplitude:"));
  EXPECT_NEAR(bounced_db, rendered_db, 0.1) << sox.err_text << render.out_text;
  // Note 69 is A4, 440 Hz.
  EXPECT_NEAR(stat_field(pitch.err_text, "Rough   frequency:"), 440, 10) << pitch.err_text;
}

}  // namespace
}  // namespace marbulon::engine::native
