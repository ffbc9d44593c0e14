/*
 * Drives the server end to end: a test starts it on a loopback port through Running, sends HTTP or
 * WebSocket bytes with the test client, and compares the status, headers and body that come back.
 * The router and origin-rule tests skip the network and call the code directly. Requests within
 * one test share one server, so their order matters: an accepted command raises the project's
 * revision, and later checks count on that number. No state passes from one test to the next,
 * since a new Running or Router is built each time.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testclient.h"
#include "internal/server/testserver.h"

namespace marbulon::server {
namespace {

using testing::Reply;
using testing::request;

// Splices the arguments into the JSON unescaped, so name must not hold quotes or backslashes. The
// default base of -1 is accepted at whatever revision the project has reached, while a real base
// such as 5 is refused as stale when the project is at 0.
std::string rename(const std::string& name, int base = -1) {
  return R"({"baseRev":)" + std::to_string(base) + R"(,"type":"ApplySnapshot","cmd":{"snapshot":{"name":")" + name +
         R"("},"kind":"restore"}})";
}

// Member order matters: l is declared after srv, so it is destroyed first and the listener is gone
// before this reference to the server is dropped.
struct Running {
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;

  // Without a project the engine stays unset, and requests that name no workspace have none to
  // fall back on. An empty token leaves the desktop guard off, which is why most tests send no
  // token.
  explicit Running(bool withProject, std::string token = "") {
    Options o;
    if (withProject) {
      project::Project p;
      p.Schema = 1;
      p.Name = "Test";
      // One tempo and one meter event at tick 0 are the whole song. CommandsAndProject relies on
      // these values when it expects a single tempo entry of 120 bpm at second 0.
      p.TempoMap = std::vector<project::TempoEvent>{{0, 120, false}};
      p.MeterMap = std::vector<project::MeterEvent>{{0, 4, 4}};
      std::shared_ptr<project::IDSource> ids(project::NewRandomIDGen());
      o.Engine = std::shared_ptr<commands::Engine>(commands::NewEngine(std::move(p), ids, commands::SystemClock()));
    }
    o.DesktopToken = std::move(token);
    srv = Server::New(std::move(o));
    // Fills addr with the address the listener got; the tests use it both to connect and to build
    // Host and Origin headers.
    l = testing::ServeOnLoopback(srv, addr);
  }
  // Runs before the members are destroyed, so the listener is told to stop while the server still
  // exists. The result is dropped because a destructor has no way to report it.
  ~Running() { (void)l->Shutdown(std::chrono::seconds(2)); }
};

// The rows share one server and none of them may change the project: the commands in the table are
// all refused. The checks after the table depend on this, as they count revisions up from 0.
TEST(Server, StatusAndBodyTable) {
  Running r(true);
  // bodyStart is only a prefix, so a row can stop before wording it does not want to pin down. An
  // empty one matches whatever body arrives, leaving the status as the row's check.
  struct Case {
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string bodyStart;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", {}, 200, R"({"ok":true,"rev":0,"workspaces":0})"},
      {"HEAD", "/healthz", "", {}, 200, ""},
      {"POST", "/healthz", "", {}, 405, "Method Not Allowed"},
      {"GET", "/nothing/here", "", {}, 404, "404 page not found\n"},
      {"POST", "/nothing/here", "", {}, 404, "404 page not found\n"},
      {"GET", "/api/commands", "", {}, 405, "Method Not Allowed"},
      {"POST", "/api/commands", "{\"baseRev\":0,\"extra\":1}", {}, 400,
       R"({"error":"bad request body: json: unknown field \"extra\"","kind":"invalid"})"},
      {"POST", "/api/commands", "", {}, 400, R"({"error":"bad request body: EOF","kind":"invalid"})"},
      // Decoder texts name the field and the JSON kind it takes.
      {"POST", "/api/commands", R"({"baseRev":1e2,"type":"Undo"})", {}, 400,
       R"({"error":"bad request body: json: cannot unmarshal number 1e2 into field baseRev of type integer","kind":"invalid"})"},
      {"POST", "/api/commands", R"({"baseRev":0,"type":"AddTrack","cmd":{"name":["x"]}})", {}, 400,
       R"({"error":"invalid command: decode AddTrack: json: cannot unmarshal array into field name of type string","kind":"invalid"})"},
      {"POST", "/api/commands", R"({"baseRev":0,"type":"NoSuchKind"})", {}, 400,
       R"({"error":"invalid command: unknown command type \"NoSuchKind\"","kind":"invalid"})"},
      // A stale base revision: the project is at 0.
      {"POST", "/api/commands", rename("x", 5), {}, 409,
       R"({"error":"stale revision: command based on rev 5 but project is at rev 0","kind":"stale"})"},
      {"GET", "/api/project", "", {"X-Marbulon-Workspace: nope"}, 410,
       R"({"error":"no open project here (it was closed or expired): reopen it","kind":"no_workspace"})"},
      {"GET", "/api/project?ws=nope", "", {}, 410, R"({"error":"no open project here)"},
      {"GET", "/ws?ws=nope", "", {}, 410, "no such workspace"},
      // Cross-site and rebinding guards.
      {"POST", "/api/commands", rename("x"), {"Origin: https://evil.example"}, 403,
       R"({"error":"cross-site requests are refused","kind":"forbidden"})"},
      {"GET", "/healthz", "", {"Host: evil.example:80"}, 403, R"({"error":"this server only answers)"},
  };
  for (const auto& c : cases) {
    Reply rep = request(r.addr, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(rep.body.starts_with(c.bodyStart)) << c.method << " " << c.target << ": " << rep.body;
  }
  // Stale carries the current revision; no-store and JSON on error replies; Allow on 405.
  Reply rep = request(r.addr, "GET", "/healthz");
  EXPECT_EQ(rep.header["cache-control"], "no-store");
  EXPECT_EQ(rep.header["content-type"], "application/json");
  rep = request(r.addr, "POST", "/healthz");
  // A GET route also takes HEAD, so both are listed although only GET is registered by name.
  EXPECT_EQ(rep.header["allow"], "GET, HEAD");
  // The same-origin page and a loopback page on another port may post.
  rep = request(r.addr, "POST", "/api/commands", rename("a"), {"Origin: http://" + r.addr});
  EXPECT_EQ(rep.status, 200) << rep.body;
  rep = request(r.addr, "POST", "/api/commands", rename("b"), {"Origin: http://localhost:5173"});
  EXPECT_EQ(rep.status, 200) << rep.body;
  // The two accepted posts took the project from 0 to 2, so base 0 is now stale. The reply has to
  // name revision 2 so that a client can catch up.
  rep = request(r.addr, "POST", "/api/commands", rename("c", 0));
  EXPECT_EQ(rep.status, 409);
  EXPECT_NE(rep.body.find(R"("currentRev":2)"), std::string::npos) << rep.body;
}

TEST(Server, CommandsAndProject) {
  Running r(true);
  Reply rep = request(r.addr, "POST", "/api/commands", rename("Renamed"));
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The command's id differs from run to run, so the reply is checked in two parts: up to the
  // opening quote of the id here, and from the type onwards below.
  EXPECT_TRUE(rep.body.starts_with(R"({"rev":1,"id":")")) << rep.body;
  EXPECT_NE(rep.body.find(R"("type":"ApplySnapshot","cmd":{"snapshot":{"name":"Renamed"},"kind":"restore"}})"),
            std::string::npos)
      << rep.body;
  rep = request(r.addr, "GET", "/api/project");
  ASSERT_EQ(rep.status, 200);
  // Unlike /healthz, which answers with no-store, a successful project reply carries no
  // Cache-Control at all.
  EXPECT_EQ(rep.header.count("cache-control"), 0u);
  EXPECT_TRUE(rep.body.starts_with(R"({"project":{"schema":1,"rev":1,"name":"Renamed")")) << rep.body.substr(0, 200);
  // An empty song has bars 0..64; the GM names close the reply.
  size_t bars = 0;
  // Counting starts at the timing part so that earlier "num" keys in the reply are left out. If
  // that part were absent, the search would start at npos, find nothing, and the count of 0 would
  // fail the check.
  const size_t timing = rep.body.find("\"timing\":");
  for (size_t p = rep.body.find("\"num\":", timing); p != std::string::npos; p = rep.body.find("\"num\":", p + 1)) ++bars;
  // Bars 0 to 64 inclusive make 65 entries.
  EXPECT_EQ(bars, 65u);
  EXPECT_NE(rep.body.find(R"("tempo":[{"tick":0,"sec":0,"bpm":120}])"), std::string::npos);
  EXPECT_NE(rep.body.find(R"("chatEnabled":false,"gm":["Acoustic Grand Piano")"), std::string::npos);
  // The closing brace must be the last byte: this reply has no trailing newline, whereas the
  // /healthz and error bodies do end in one.
  EXPECT_TRUE(rep.body.ends_with(R"("Gunshot"]})"));
  // The cached reply follows the next revision.
  ASSERT_EQ(request(r.addr, "POST", "/api/commands", rename("Again")).status, 200);
  rep = request(r.addr, "GET", "/api/project");
  EXPECT_TRUE(rep.body.starts_with(R"({"project":{"schema":1,"rev":2,"name":"Again")"));
  // HEAD must announce the length GET would send. The sizes are comparable only because no command
  // runs between the two requests.
  Reply head = request(r.addr, "HEAD", "/api/project");
  EXPECT_EQ(head.header["content-length"], std::to_string(rep.body.size()));
}

TEST(Server, BodyLimitIsExact) {
  Running r(true);
  // A valid command padded with blanks inside the object to exactly 32 MiB.
  std::string cmd = rename("Big");
  // One brace, then limit minus size blanks, then the command without its own brace (size minus 1)
  // add up to exactly the limit. Blanks inside the object are legal JSON, so the text stays a
  // valid command.
  std::string exact = "{" + std::string(kJSONLimit - cmd.size(), ' ') + cmd.substr(1);
  ASSERT_EQ(exact.size(), kJSONLimit);
  Reply rep = request(r.addr, "POST", "/api/commands", exact);
  EXPECT_EQ(rep.status, 200) << rep.body;
  // The extra blank comes after the object is complete, so the limit applies to the bytes of the
  // body and not just to the JSON value in it.
  rep = request(r.addr, "POST", "/api/commands", exact + " ");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.body, R"({"error":"bad request body: http: request body too large","kind":"invalid"})" "\n");
}

// Requests the transport must not guess at: each is answered and, where
// its framing is broken, the connection closed without reading on (a
// further request in the same bytes would otherwise run).
TEST(Server, RefusedRequests) {
  Running r(true);
  const std::string h = "Host: " + r.addr + "\r\n";
  // Sent straight after a broken request on the same connection. Were the server to read on, the
  // answer to this one would show up as leftover bytes in the exchange.
  const std::string next = "GET /healthz HTTP/1.1\r\n" + h + "\r\n";
  auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /api/commands HTTP/1.1\r\n" + h + headers + "\r\n" + body;
  };
  // Puts the given text where the chunk size belongs; everything else is well formed, so the size
  // line alone is the reason for a refusal.
  auto chunked = [&](const std::string& size) {
    return post("Transfer-Encoding: chunked\r\n", size + "\r\n" + rename("x") + "\r\n0\r\n\r\n") + next;
  };
  // A valid chunked body with the given line end; the next request only
  // when asked (a request that ends there must be answered all the same).
  auto lineEnds = [&](const std::string& size, const std::string& last, bool more) {
    std::ostringstream len;
    // Chunk sizes are hexadecimal: the command for "x" is 86 bytes long, which is written as 56.
    len << std::hex << rename("x").size();
    return post("Transfer-Encoding: chunked\r\n", len.str() + size + rename("x") + "\r\n0" + last) + (more ? next : "");
  };
  // Left unfinished on purpose: each row adds its own Connection and key headers and the blank
  // line that ends the block.
  const std::string ws = "GET /ws HTTP/1.1\r\n" + h + "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // closes marks the rows where the connection must end after the reply. An empty body matches any
  // reply, because searching for an empty string succeeds at position 0.
  struct Case {
    std::string name, bytes;
    int status;
    bool closes;
    std::string body;  // a part of the reply's body
  };
  // Transfer codings other than plain chunked get 501, while bad lengths, chunk sizes and line
  // ends get 400. The 20-digit length fits an unsigned 64-bit integer but not a signed one, and
  // chunk 2^80 fits neither. The NUL row passes its length of 12 explicitly, since a plain literal
  // would end at the NUL. Failed handshakes have sound framing, so their connections need not
  // close.
  const std::vector<Case> cases = {
      {"gzip", post("Transfer-Encoding: gzip\r\n", "") + next, 501, true, "unsupported transfer encoding"},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", "") + next, 501, true, ""},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", "") + next, 501, true, ""},
      {"identity", post("Transfer-Encoding: identity\r\n", "") + next, 501, true, ""},
      {"two lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "{}  ") + next, 400, true, ""},
      {"length -1", post("Content-Length: -1\r\n", "") + next, 400, true, ""},
      {"length +67", post("Content-Length: +67\r\n", "") + next, 400, true, ""},
      {"length 0x43", post("Content-Length: 0x43\r\n", "") + next, 400, true, ""},
      {"length 20 digits", post("Content-Length: 12345678901234567890\r\n", "") + next, 400, true, ""},
      {"chunk zz", chunked("zz"), 400, true, ""},
      {"chunk -1", chunked("-1"), 400, true, ""},
      {"chunk 2^80", chunked("100000000000000000000"), 400, true, ""},
      {"chunk lines end in LF", lineEnds("\n", "\n\n", false), 400, true, ""},
      {"chunk size line ends in LF", lineEnds("\n", "\r\n\r\n", true), 400, true, ""},
      {"last chunk ends in LF", lineEnds("\r\n", "\n\n", false), 400, true, ""},
      {"trailer ends in LF", lineEnds("\r\n", "\r\nX-T: 1\n\r\n", false), 400, true, ""},
      {"space before colon", "GET /healthz HTTP/1.1\r\n" + h + "X-A : b\r\n\r\n" + next, 400, true, ""},
      {"NUL in a header", "GET /healthz HTTP/1.1\r\n" + h + std::string("X-A: b\0c\r\n\r\n", 12) + next, 400, true, ""},
      {"HTTP/2.0", "GET /healthz HTTP/2.0\r\n" + h + "\r\n" + next, 400, true, ""},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + next, 400, true, "missing required Host header"},
      {"header block over 1 MiB", "GET /healthz HTTP/1.1\r\n" + h + "X-A: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431,
       true, ""},
      {"ws empty key", ws + "Connection: Upgrade\r\nSec-WebSocket-Key: \r\n\r\n", 400, false, "invalid Sec-WebSocket-Key"},
      {"ws short key", ws + "Connection: Upgrade\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n", 400, false,
       "invalid Sec-WebSocket-Key \"c2hvcnQ=\""},
      {"ws keep-alive", ws + key + "Connection: keep-alive\r\n\r\n", 426, false,
       "Connection header \"keep-alive\" does not contain Upgrade"},
      {"ws HTTP/1.0", "GET /ws HTTP/1.0\r\n" + h + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "\r\n", 426,
       false, "at least HTTP/1.1"},
      {"ws no Upgrade", "GET /ws HTTP/1.1\r\n" + h + "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key + "\r\n",
       426, false, "Upgrade header \"\" does not contain websocket"},
  };
  for (const auto& c : cases) {
    auto x = testing::exchange(r.addr, c.bytes, c.closes);
    EXPECT_EQ(x.reply.status, c.status) << c.name;
    EXPECT_NE(x.reply.body.find(c.body), std::string::npos) << c.name << ": " << x.reply.body;
    if (c.closes) {
      EXPECT_TRUE(x.closed) << c.name;
      // Anything left after the first reply would be the answer to the pipelined /healthz request.
      EXPECT_EQ(x.rest, "") << c.name << ": a further request was read";
    }
  }
  // HEAD is not a handshake; a bad Host or Origin never switches protocols.
  auto head = testing::exchange(r.addr, "HEAD /ws HTTP/1.1\r\n" + h +
                                            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
                                            key + "Connection: close\r\n\r\n", false);
  EXPECT_EQ(head.reply.status, 405);
  EXPECT_EQ(head.reply.header.count("sec-websocket-accept"), 0u);
  // Nothing above changed the project.
  EXPECT_EQ(request(r.addr, "GET", "/healthz").body, "{\"ok\":true,\"rev\":0,\"workspaces\":0}\n");
  // The same body with CRLF line ends is read and answered.
  auto ok = testing::exchange(r.addr, lineEnds("\r\n", "\r\n\r\n", false), false);
  // The counterpart to the LF rows: the same helper with proper line ends succeeds, so those
  // refusals come from the line ends and not from the command.
  EXPECT_EQ(ok.reply.status, 200) << ok.reply.body;
}

TEST(Server, NoDefaultWorkspace) {
  Running r(false);
  // With no default project the rev field is missing altogether. The workspaces count is 0 here
  // just as it is with a default project, so the default one is not part of it.
  EXPECT_EQ(request(r.addr, "GET", "/healthz").body, "{\"ok\":true,\"workspaces\":0}\n");
  EXPECT_EQ(request(r.addr, "GET", "/api/project").status, 410);
  EXPECT_EQ(request(r.addr, "GET", "/ws").status, 410);
}

TEST(Server, DesktopGuard) {
  Running r(true, "s3cret");
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    int status;
  };
  // The guard covers /api/ and /ws but leaves /healthz and other paths open. It runs before
  // routing: /api/nothing gives 403 without the token and 404 only with it, so a caller lacking
  // the token cannot learn which API paths exist. The token "s3cre" shows that a matching prefix
  // is not enough.
  const std::vector<Case> cases = {
      {"GET", "/healthz", {}, 200},
      {"GET", "/api/project", {}, 403},
      {"GET", "/api/project", {"X-Marbulon-Token: s3cret"}, 200},
      {"GET", "/api/project", {"Cookie: a=b; marbulon_token=s3cret"}, 200},
      // The header is used whenever it is non-empty.
      {"GET", "/api/project", {"X-Marbulon-Token: wrong", "Cookie: marbulon_token=s3cret"}, 403},
      {"GET", "/api/project", {"X-Marbulon-Token: s3cre"}, 403},
      {"GET", "/api/nothing", {}, 403},
      {"GET", "/api/nothing", {"X-Marbulon-Token: s3cret"}, 404},
      {"GET", "/ws", {}, 403},
      {"GET", "/other", {}, 404},
  };
  for (const auto& c : cases) {
    Reply rep = request(r.addr, c.method, c.path, "", c.headers);
    EXPECT_EQ(rep.status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 403) {
      // A missing token and a wrong one get the same text, so the reply does not tell them apart.
      EXPECT_EQ(rep.body,
                R"({"error":"this Marbulon server only answers its own desktop window","kind":"forbidden"})" "\n");
    }
  }
}

TEST(Router, SpecificityAnd405) {
  Router rt;
  std::string hit;
  // {id} takes exactly one non-empty path element: /a/c matches, but /a/ and /a/b/c do not.
  rt.Handle("GET /a/{id}", [&](Request& q, Response&) { hit = "wild:" + std::string(q.PathValue("id")); });
  // Registered after the wildcard yet expected to win for /a/b, so the choice goes by how specific
  // a pattern is and not by registration order.
  rt.Handle("GET /a/b", [&](Request&, Response&) { hit = "lit"; });
  rt.Handle("POST /a/{id}/x", [&](Request&, Response&) { hit = "x"; });
  // {$} ties the pattern to "/" itself; without it the route would also take /zz, which the table
  // expects to be 404.
  rt.Handle("GET /{$}", [&](Request&, Response&) { hit = "root"; });
  struct Case {
    std::string method, path;
    std::string hit;
    int status;
    std::string allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/a/b", "lit", 200, ""},         {"GET", "/a/c", "wild:c", 200, ""}, {"HEAD", "/a/c", "wild:c", 200, ""},
      {"POST", "/a/c", "", 405, "GET, HEAD"}, {"GET", "/a/c/x", "", 405, "POST"}, {"GET", "/", "root", 200, ""},
      {"GET", "/zz", "", 404, ""},             {"GET", "/a/", "", 404, ""},        {"GET", "/a/b/c", "", 404, ""},
  };
  for (const auto& c : cases) {
    // Without this, a row that reaches no handler would still see the name left by the row before
    // it.
    hit.clear();
    Request q;
    q.method = c.method;
    q.path = c.path;
    Response res;
    rt.Serve(q, res);
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(std::string(res.header.Get("Allow")), c.allow) << c.method << " " << c.path;
  }
  // A catch-all GET makes every unknown POST a 405.
  rt.Handle("GET /", [&](Request&, Response&) { hit = "static"; });
  // "GET /" has no {$}, so it matches /unknown by path. The path is then known and only the method
  // is wrong, which turns the 404 into a 405.
  Request q;
  q.method = "POST";
  q.path = "/unknown";
  Response res;
  rt.Serve(q, res);
  EXPECT_EQ(res.status, 405);
}

TEST(Hub, OriginRule) {
  EXPECT_TRUE(originAllowed("", "example.com"));
  EXPECT_TRUE(originAllowed("https://Example.com", "example.com"));
  EXPECT_TRUE(originAllowed("http://127.0.0.1:5173", "127.0.0.1:8080"));
  EXPECT_TRUE(originAllowed("http://LOCALHOST:1", "127.0.0.1:8080"));
  EXPECT_FALSE(originAllowed("http://localhost", "127.0.0.1:8080"));
  EXPECT_FALSE(originAllowed("http://evil.example:8080", "127.0.0.1:8080"));
}

TEST(Hub, ChangedAfterCommandAndDataFrameCloses) {
  Running r(true);
  testing::WS a, refused;
  auto hs = a.Open(r.addr, "/ws");
  ASSERT_EQ(hs.status, 101);
  // RFC 6455 derives this value from the client's key alone, so a constant can be compared only
  // while the test client sends the same fixed key.
  EXPECT_EQ(hs.header["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(refused.Open(r.addr, "/ws", {"Origin: http://evil.example"}).status, 403);
  // A client is in the hub once it has the handshake's reply.
  auto hub = r.srv->space(Request{})->hub;
  // Only the first client counts: the one refused with 403 never joined the hub.
  ASSERT_EQ(hub->count(), 1u);
  Reply rep = request(r.addr, "POST", "/api/commands", rename("Changed"));
  ASSERT_EQ(rep.status, 200);
  auto msg = a.Text();
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->starts_with(R"({"type":"changed","rev":1,"commandId":")")) << *msg;
  EXPECT_TRUE(msg->ends_with(R"(","command":"ApplySnapshot","regions":[]})")) << *msg;
  // A ping is answered; any data frame closes with 1008, whatever its
  // payload or declared length.
  {
    testing::WS p;
    ASSERT_EQ(p.Open(r.addr, "/ws").status, 101);
    // Opcode 9 is a ping; the answer must be a pong, opcode 10, carrying the same payload.
    p.Send(9, "hi");
    auto f = p.Read();
    EXPECT_EQ(f.opcode, 10);
    EXPECT_EQ(f.payload, "hi");
  }
  // A binary frame header announcing a 64-bit length of 2^30 bytes, followed by a four-byte mask
  // and no payload. The server has to close on the header alone, since the announced bytes never
  // arrive. The explicit length of 10 keeps the zero bytes in the string.
  const std::string gib = std::string("\x82\xff\x00\x00\x00\x00\x40\x00\x00\x00", 10) + "mask";
  const std::vector<std::pair<std::string, std::function<void(testing::WS&)>>> frames = {
      {"text", [](testing::WS& w) { w.Send(1, "hello"); }},
      {"invalid UTF-8 text", [](testing::WS& w) { w.Send(1, "\xff\xfe"); }},
      {"binary", [](testing::WS& w) { w.Send(2, "\x01"); }},
      {"1 GiB header", [&](testing::WS& w) { testing::sendAll(w.fd(), gib); }},
  };
  // Each frame needs its own connection, because the expected close ends it.
  for (const auto& [name, send] : frames) {
    testing::WS bad;
    ASSERT_EQ(bad.Open(r.addr, "/ws").status, 101);
    send(bad);
    testing::WS::Frame f = bad.Read();
    EXPECT_EQ(f.opcode, 8) << name;
    EXPECT_EQ(f.closeCode(), 1008) << name;
    // A close frame's payload starts with the two-byte code and the reason follows. The min keeps
    // substr from throwing when the payload is shorter than that, so the check fails normally
    // instead.
    EXPECT_EQ(f.payload.substr(std::min<size_t>(2, f.payload.size())), "unexpected data message") << name;
  }
  // Closing the hub ends its clients with 1001.
  hub->closeAll();
  auto f = a.Read();
  EXPECT_EQ(f.opcode, 8);
  EXPECT_EQ(f.closeCode(), 1001);
  EXPECT_EQ(f.payload.substr(2), "workspace closed");
}

TEST(Hub, StalledClientLosesOnlyItsOwnMessages) {
  Running r(true);
  // The stalled write must outlast the whole burst, also on a slow machine.
  r.l->SetWriteTimeout(std::chrono::seconds(120));
  testing::WS fast, stalled;
  ASSERT_EQ(fast.Open(r.addr, "/ws").status, 101);
  ASSERT_EQ(stalled.Open(r.addr, "/ws", {}, 4096).status, 101);
  auto hub = r.srv->space(Request{})->hub;
  // Both clients must be registered before the burst, or one could miss early messages for a
  // reason other than a full queue.
  ASSERT_EQ(hub->count(), 2u);
  // Messages big enough that the socket buffers hold only a few of them;
  // each one reaches the fast client before the next is sent, while the
  // stalled one reads nothing.
  const int total = 600;
  // 600 messages of 64 KiB come to about 37 MiB, far more than the stalled client's queue and
  // socket buffers are meant to hold.
  const std::string pad(64 * 1024, 'x');
  for (int i = 0; i < total; ++i) {
    r.srv->broadcastAll("{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
    // Reading each message before sending the next keeps the fast client's queue from filling, so
    // it must receive every one even while the other client is stuck.
    auto m = fast.Text();
    ASSERT_TRUE(m.has_value()) << i;
    // The comma after the number matters: without it, message 1 would also accept 10 or 100.
    ASSERT_TRUE(m->starts_with("{\"seq\":" + std::to_string(i) + ",")) << i;
  }
  // The stalled client drains: what it gets is in order, at most the queue
  // plus what was in flight, and it stays connected.
  std::vector<int> seqs;
  while (auto m = stalled.Text(3000)) seqs.push_back(std::stoi(m->substr(7)));
  ASSERT_FALSE(seqs.empty());
  // Fewer than 600 proves that messages were dropped for this client; the next check proves that
  // at least a full queue of them was kept.
  EXPECT_LT(seqs.size(), size_t(total));
  EXPECT_GE(seqs.size(), kClientQueue);
  // Strictly rising numbers allow gaps but rule out duplicates and reordering.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  EXPECT_EQ(hub->count(), 2u);
  // Sent once the queue has drained, so there is room again. It must be the very next message
  // read, which shows that the client still gets new ones after its losses.
  r.srv->broadcastAll("{\"seq\":9999}");
  auto last = stalled.Text();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, "{\"seq\":9999}");
}

}  // namespace
}  // namespace marbulon::server
