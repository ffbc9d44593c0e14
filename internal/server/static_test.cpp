/*
 * Checks the client tree's handler, its version hash, content types, file streaming and HTTP
 * dates, judging served results by the status, headers and body a client receives. A Running
 * listens on a loopback port until it goes out of scope, and request() opens a fresh connection
 * for each exchange, so nothing carries over between requests except the server's own state. Pure
 * functions such as buildHash and contentType are called directly. The in-memory trees hold views
 * into strings with static storage, and the disk tests create their own temporary files and remove
 * them at the end.
 */
#include "internal/server/static.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/project/ids.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "internal/server/testclient.h"

namespace marbulon::server {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::request;

// Only the first two references are to be rewritten. The others each hold one form that must stay
// as it is: an API path, an already versioned path, a host-relative address, a relative path, a
// data-src attribute and a single-quoted href.
const std::string kPage =
    R"(<html><head><link rel="stylesheet" href="/style.css"><script src="/app/main.js" type="module"></script>)"
    R"(<link href="/api/x"><img src="/v/old/a.png"><img src="//cdn.example/a.png"><img src="rel.png">)"
    R"(<img data-src="/no.png"><a href='/single'></a></head></html>)";

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of its
  // own wrapper.
  inflateInit2(&z, 15 + 16);
  // The whole output must fit in this 1 MiB, because inflate is called once with Z_FINISH.
  // Anything longer does not reach Z_STREAM_END and yields the marker text, which then fails the
  // caller's comparison.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// A server whose only route is the given handler set-up.
struct Running {
  // Stays null when Running is built from a bare handler. Declared before the listener, so it is
  // destroyed after it.
  std::shared_ptr<Server> srv;
  std::unique_ptr<Listener> l;
  std::string addr;
  Running(std::shared_ptr<const FileTree> web, bool dev) {
    Options o;
    o.Web = std::move(web);
    o.DevWeb = dev;
    srv = Server::New(std::move(o));
    // The limit callback holds its own shared pointer, so the server lives at least as long as the
    // callback does.
    start(srv->handler(), [s = srv](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); });
  }
  // Runs one handler without a Server behind it; every request gets the same body limit.
  explicit Running(Handler h) {
    start(std::move(h), [](std::string_view, std::string_view) { return kJSONLimit; });
  }
  // Port 0 lets the system pick a free port, so Addr() must be asked for the real one. The server,
  // if there is one, learns that address before Serve starts, so no request is handled ahead of
  // it.
  void start(Handler h, BodyLimitFn limit) {
    auto r = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(r.has_value());
    l = std::move(*r);
    addr = l->Addr();
    if (srv) srv->SetListenAddr(addr);
    l->Serve(std::move(h), std::move(limit), 2);
  }
  ~Running() { (void)l->Shutdown(std::chrono::seconds(2)); }
};

// 5000 equal bytes shrink well, so the compressed reply is sure to be shorter than the plain one.
const std::string kWasm(5000, '\x01');
// The values are views, not copies; they stay valid because they point at literals and namespace
// constants. Each call builds a new map, which a test may change freely.
std::map<std::string, std::string_view> carried() {
  return {{"index.html", kPage},
          {"style.css", "body{color:red}"},
          {"app/main.js", "import './x.js';"},
          {"audio/engine.wasm", kWasm},
          {"a..b.js", "no"},
          {"test/secret.js", "no"}};
}

TEST(Static, VersionedCarriedTree) {
  auto tree = MemoryTree(carried());
  const std::string v = buildHash(*tree);
  ASSERT_EQ(v.size(), 12u);
  Running run(tree, false);

  Reply page = request(run.addr, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header["cache-control"], "no-cache");
  EXPECT_EQ(page.header["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"(href="/v/)" + v + R"(/style.css")"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"(src="/v/)" + v + R"(/app/main.js")"), std::string::npos);
  for (std::string kept : {R"(href="/api/x")", R"(src="/v/old/a.png")", R"(src="//cdn.example/a.png")",
                           R"(src="rel.png")", R"(data-src="/no.png")", R"(href='/single')"})
    EXPECT_NE(page.body.find(kept), std::string::npos) << kept;

  // Only the current version's prefix earns the one-year lifetime (365 * 86400 = 31536000 s). An
  // outdated prefix still gets the present file, but with no-cache, so new bytes are not pinned
  // under an old address. The page itself is no-cache even when versioned, as its references
  // change with the version. "a..b.js" is in the tree and still gets 404, as do the test files.
  struct Case {
    std::string target;
    int status;
    std::string cache;
  } cases[] = {
      {"/v/" + v + "/style.css", 200, "public, max-age=31536000, immutable"},
      {"/v/000000000000/style.css", 200, "no-cache"},  // a page from before an update
      {"/v/" + v + "/index.html", 200, "no-cache"},
      {"/v/" + v + "/", 200, "no-cache"},
      {"/style.css", 200, "no-cache"},
      {"/nope.css", 404, ""},
      {"/a..b.js", 404, ""},
      {"/app/../style.css", 404, ""},
      {"/test/secret.js", 404, ""},
      {"/v/" + v + "/test/secret.js", 404, ""},
      {"/%2e%2e/style.css", 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = request(run.addr, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) EXPECT_EQ(r.header["cache-control"], c.cache) << c.target;
    // Refused paths answer with the same body as a missing file.
    if (c.status == 404) EXPECT_EQ(r.body, "404 page not found\n") << c.target;
  }

  // Revalidation by ETag, and HEAD.
  Reply css = request(run.addr, "GET", "/style.css");
  ASSERT_FALSE(css.header["etag"].empty());
  // The quotes belong to the header value and count towards the 18.
  EXPECT_EQ(css.header["etag"].size(), 18u);
  Reply again = request(run.addr, "GET", "/style.css", "", {"If-None-Match: " + css.header["etag"]});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  Reply other = request(run.addr, "GET", "/style.css", "", {"If-None-Match: \"0000\""});
  EXPECT_EQ(other.status, 200);
  Reply head = request(run.addr, "HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["content-length"], "15");
  EXPECT_EQ(head.body, "");

  // Compression only for clients that take it; modules travel compressed.
  Reply plain = request(run.addr, "GET", "/audio/engine.wasm");
  EXPECT_EQ(plain.header["content-type"], "application/wasm");
  // count() tells an absent header from an empty one.
  EXPECT_EQ(plain.header.count("content-encoding"), 0u);
  EXPECT_EQ(plain.body, kWasm);
  Reply gz = request(run.addr, "GET", "/audio/engine.wasm", "", {"Accept-Encoding: br, gzip"});
  EXPECT_EQ(gz.header["content-encoding"], "gzip");
  EXPECT_EQ(gz.header["vary"], "Accept-Encoding");
  EXPECT_LT(gz.body.size(), kWasm.size());
  EXPECT_EQ(gunzip(gz.body), kWasm);
}

TEST(Static, VersionFollowsEveryFileButTests) {
  auto base = carried();
  const std::string v = buildHash(*MemoryTree(base));
  auto changedTest = base;
  changedTest["test/secret.js"] = "changed";
  changedTest["test/new.js"] = "new";
  EXPECT_EQ(buildHash(*MemoryTree(changedTest)), v);
  auto changed = base;
  changed["style.css"] = "body{color:blue}";
  EXPECT_NE(buildHash(*MemoryTree(changed)), v);
  auto renamed = base;
  renamed.erase("style.css");
  // Same bytes under another name: the path alone must change the version.
  renamed["style2.css"] = "body{color:red}";
  EXPECT_NE(buildHash(*MemoryTree(renamed)), v);
}

TEST(Static, WalkOrderIsDepthFirstByName) {
  std::string_view x = "x";
  auto tree = MemoryTree({{"a.js", x}, {"a/z.js", x}, {"b/c/d.js", x}, {"a/b.js", x}, {"B.js", x}});
  // Folder "a" comes before "a.js", though sorting whole paths would reverse them, since '.'
  // (0x2E) is below '/' (0x2F). Upper case sorts first by byte value.
  EXPECT_EQ(tree->List(), (std::vector<std::string>{"B.js", "a/b.js", "a/z.js", "a.js", "b/c/d.js"}));
}

TEST(Static, DevelopmentFolder) {
  // The process id keeps test programs running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("marbulon-static-" + std::to_string(::getpid()));
  fs::create_directories(dir / "test");
  std::ofstream(dir / "index.html") << kPage;
  std::ofstream(dir / "app.js") << "one";
  std::ofstream(dir / "test" / "t.js") << "no";
  {
    // The inner scope stops the server before the folder is removed.
    Running run(DirTree(dir.string()), true);
    Reply page = request(run.addr, "GET", "/");
    EXPECT_EQ(page.body, kPage);  // no version to rewrite to
    EXPECT_EQ(page.header["cache-control"], "no-cache");
    Reply one = request(run.addr, "GET", "/app.js");
    EXPECT_EQ(one.body, "one");
    EXPECT_EQ(one.header["cache-control"], "no-cache");
    EXPECT_EQ(one.header["content-type"], "text/javascript; charset=utf-8");
    // The temporary stream closes at the end of the statement, so the new text is on disk before
    // the next request. The length is unchanged, so only a fresh read shows the difference.
    std::ofstream(dir / "app.js") << "two";
    EXPECT_EQ(request(run.addr, "GET", "/app.js").body, "two");
    EXPECT_EQ(request(run.addr, "GET", "/test/t.js").status, 404);
    EXPECT_EQ(request(run.addr, "GET", "/v/abc/app.js").header["cache-control"], "no-cache");
    // A NUL ends no name early: these are not app.js.
    for (const char* path : {"/app.js%00.html", "/app.js%00", "/v/abc/app.js%00.css"}) {
      Reply r = request(run.addr, "GET", path);
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(r.body.find("two"), std::string::npos) << path;
    }
    // Elsewhere a NUL in the path or a query value is refused as invalid.
    for (const char* target : {"/api/instruments?name=a%00b.sf2", "/api/x%00y", "/?q=%00"}) {
      Reply r = request(run.addr, "GET", target);
      EXPECT_EQ(r.status, 400) << target;
      EXPECT_NE(r.body.find("NUL"), std::string::npos) << target << r.body;
    }
  }
  fs::remove_all(dir);
}

TEST(Static, ContentTypes) {
  struct {
    const char* path;
    const char* type;
    bool gz;
  } cases[] = {
      {"a/b.js", "text/javascript; charset=utf-8", true},
      {"x.mjs", "text/javascript; charset=utf-8", true},
      {"s.css", "text/css; charset=utf-8", true},
      {"index.html", "text/html; charset=utf-8", true},
      {"m.wasm", "application/wasm", true},
      {"f.sf2", "application/octet-stream", false},
      {"d.json", "application/json", true},
      {"i.png", "image/png", false},
      {"LICENSE", "application/octet-stream", false},
      {"dir.d/LICENSE", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentType(c.path), c.type) << c.path;
    // Takes contentType's full result, so a charset suffix must not hide a compressible type.
    EXPECT_EQ(compressible(contentType(c.path)), c.gz) << c.path;
  }
}

TEST(ServeFile, RangesConditionsAndStreaming) {
  fs::path file = fs::temp_directory_path() / ("marbulon-servefile-" + std::to_string(::getpid()) + ".wav");
  std::string bytes;
  // The repeating alphabet exposes a piece sent from the wrong offset, unless it is off by a
  // multiple of 26.
  for (int i = 0; i < 300000; ++i) bytes.push_back(char('a' + i % 26));  // larger than one write piece
  std::ofstream(file, std::ios::binary) << bytes;
  Running run([&](Request& req, Response& res) {
    // ServeFile writes nothing when it returns false, which leaves the response free for NotFound.
    if (!ServeFile(req, res, req.path == "/missing" ? file.string() + ".no" : file.string())) NotFound(res);
  });

  Reply whole = request(run.addr, "GET", "/f");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header["content-type"], "audio/wav");
  EXPECT_EQ(whole.header["accept-ranges"], "bytes");
  const std::string modified = whole.header["last-modified"];
  EXPECT_GT(parseHTTPDate(modified), 0);

  Reply head = request(run.addr, "HEAD", "/f");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header["content-length"], std::to_string(bytes.size()));
  EXPECT_EQ(head.body, "");

  // The file's last byte is 299999. "bytes=-3" starts at 300000 - 3 = 299997, and an end of 999999
  // is cut to 299999, giving 299900 bytes from 100. A start of 300000 is already past the end,
  // hence 416. Several ranges, a reversed range or another unit are ignored and give the whole
  // file. A suffix of 2^63 - 1 still fits and is clamped to the file; one more gives 416.
  struct Case {
    std::string range;
    int status;
    size_t from, len;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/300000"},
      {"bytes=-3", 206, 299997, 3, "bytes 299997-299999/300000"},
      {"bytes=299990-", 206, 299990, 10, "bytes 299990-299999/300000"},
      {"bytes=100-999999", 206, 100, 299900, "bytes 100-299999/300000"},
      {"bytes=-999999", 206, 0, 300000, "bytes 0-299999/300000"},
      {"bytes=300000-", 416, 0, 0, "bytes */300000"},
      {"bytes=0-1,5-6", 200, 0, 300000, ""},
      {"bytes=5-2", 200, 0, 300000, ""},
      {"items=0-1", 200, 0, 300000, ""},
      // Positions past the 64-bit signed range satisfy nothing.
      {"bytes=-9223372036854775807", 206, 0, 300000, "bytes 0-299999/300000"},
      {"bytes=-9223372036854775808", 416, 0, 0, "bytes */300000"},
      {"bytes=-99999999999999999999999", 416, 0, 0, "bytes */300000"},
      {"bytes=9223372036854775808-", 416, 0, 0, "bytes */300000"},
      {"bytes=0-18446744073709551616", 416, 0, 0, "bytes */300000"},
  };
  for (const auto& c : cases) {
    Reply r = request(run.addr, "GET", "/f", "", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status != 416) EXPECT_EQ(r.body, bytes.substr(c.from, c.len)) << c.range;
    if (!c.contentRange.empty()) EXPECT_EQ(r.header["content-range"], c.contentRange) << c.range;
  }
  // A range asked against another version of the file gets all of it.
  Reply stale = request(run.addr, "GET", "/f", "", {"Range: bytes=0-3", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(stale.status, 200);
  Reply fresh = request(run.addr, "GET", "/f", "", {"Range: bytes=0-3", "If-Range: " + modified});
  EXPECT_EQ(fresh.status, 206);

  // An equal date counts as unmodified, while an unreadable one is ignored.
  EXPECT_EQ(request(run.addr, "GET", "/f", "", {"If-Modified-Since: " + modified}).status, 304);
  EXPECT_EQ(request(run.addr, "GET", "/f", "", {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}).status, 200);
  EXPECT_EQ(request(run.addr, "GET", "/f", "", {"If-Modified-Since: junk"}).status, 200);
  EXPECT_EQ(request(run.addr, "GET", "/missing").status, 404);
  // A name with a NUL is no file, even when the part before it is one.
  Response cut;
  // The explicit length 5 keeps the NUL; without it the literal would end at once and the name
  // would be the real file's.
  EXPECT_FALSE(ServeFile(Request{}, cut, file.string() + std::string("\0.txt", 5)));
  fs::remove(file);
}

TEST(ServeFile, HTTPDates) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The older form with a two-digit year must give the same instant: 26 is read as 2026.
  EXPECT_EQ(parseHTTPDate("Tue, 15 Dec 2026 11:23:05 GMT"), parseHTTPDate("Tuesday, 15-Dec-26 11:23:05 GMT"));
  EXPECT_EQ(parseHTTPDate(httpDate(1797333785)), 1797333785);
  // A date without its GMT zone is unreadable.
  EXPECT_EQ(parseHTTPDate("Tue, 15 Dec 2026 11:23:05"), -1);
}

}  // namespace
}  // namespace marbulon::server
