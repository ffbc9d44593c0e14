/*
 * Reads page addresses, builds the script that gives a page its bridge object, and turns the JSON
 * a page posts back into a checked BridgeCall. ParseURL feeds both OriginOf and MayCallBridge, so
 * an address that does not parse has the origin "null" and may not call. BridgeScript passes its
 * three arguments through ScriptString before they enter the script. ParseCall stops at the first
 * broken rule and returns its message. Nothing is kept between calls, so they may come in any
 * order.
 */
#include "desktop/src/main/bridge.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace marbulon::desktop {

namespace {

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects a scheme already in lower case. The answer decides whether ParseURL reads a host and
// port at all.
bool Special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

// The -1 is the same "no port" value that URL starts with.
int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// Limits of one call: far above any real dialog, low enough that a page
// cannot make the shell build huge native widgets.
constexpr size_t kMaxCall = 64 * 1024;
// Counted in bytes, for the title, the default path and each filter's name.
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxFilters = 64;
// Counted per filter, so one call can carry at most 64 * 64 = 4096 extensions.
constexpr size_t kMaxExtensions = 64;

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  auto bad = [] { return base::Fail("not an absolute URL"); };
  size_t colon = text.find(':');
  // A colon at 0 means an empty scheme; refusing it here also ensures that text[0] below exists.
  if (colon == std::string_view::npos || colon == 0) return bad();
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return bad();
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return bad();
  }
  URL u;
  u.scheme = Lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Other schemes succeed with an empty host and port -1, whatever follows the colon.
  if (!Special(u.scheme)) return u;
  // Special schemes: slashes (either kind) then the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  std::string_view auth = rest.substr(0, end);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = true;
    auth = auth.substr(at + 1);
  }
  std::string_view host = auth, port;
  // The colons inside an IPv6 address must not be taken for the port's: "[::1]" would otherwise
  // split into "[:" and "1]".
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad();
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty() && u.scheme != "file") return bad();
  // Percent escapes are refused, not decoded, so an escaped digit cannot pass for a plain one.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '^' || c == '|' || c == '%') return bad();
  u.host = Lower(host);
  u.port = DefaultPort(u.scheme);
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad();
      p = p * 10 + (c - '0');
      // Checked after each digit, so p never goes above 655359 and cannot overflow however long
      // the port is. Leading zeros are accepted: "0080" is 80.
      if (p > 65535) return bad();
    }
    u.port = p;
  }
  return u;
}

std::string OriginOf(std::string_view url) {
  auto u = ParseURL(url);
  if (!u || !(u->scheme == "http" || u->scheme == "https" || u->scheme == "ws" || u->scheme == "wss")) return "null";
  std::string o = u->scheme + "://" + u->host;
  if (u->port != DefaultPort(u->scheme)) o += ":" + std::to_string(u->port);
  return o;
}

// Compares the whole parsed host rather than a prefix of the text, and refuses any user part
// before it.
bool MayCallBridge(std::string_view uri) {
  auto u = ParseURL(uri);
  return u && u->scheme == "http" && u->host == "127.0.0.1" && !u->userinfo;
}

std::string ScriptString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
      continue;
    }
    // A multi-byte character: kept as it is unless it is unprintable (C1
    // controls, line and paragraph separators, bidirectional controls);
    // bytes that are not UTF-8 become U+FFFD, as the page would read them.
    size_t start = i;
    // The number of continuation bytes the lead byte announces, or -1 for a byte that cannot lead.
    int n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t cp = n == 1 ? c & 0x1F : n == 2 ? c & 0x0F : c & 0x07;
    bool ok = n > 0 && i + n < s.size() + 1;
    // Adds six bits per continuation byte: E2 80 A8 goes 0x2, 0x80, 0x2028. Each index is checked
    // first, so a sequence cut off by the end of the text is refused without reading past it.
    for (int k = 1; ok && k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (ok) {
      // The smallest code point that needs this length. It refuses overlong forms such as C0 80,
      // which would decode to 0; surrogates are refused too.
      uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\\u{fffd}";
      // Skips one byte only, so what follows a bad lead byte is read afresh: C3 then "a" gives
      // U+FFFD and "a".
      i = start + 1;
      continue;
    }
    i += static_cast<size_t>(n) + 1;
    bool unprintable = (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
                       (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
    if (unprintable) out += fmt::format("\\u{{{:x}}}", cp);
    else out.append(s.substr(start, i - start));
  }
  return out + "\"";
}

// Doubled braces in the template come out as single ones; only the four named fields are filled
// in. pickSave supplies its own filter only when the page leaves filters out, so an empty list is
// posted as it is.
std::string BridgeScript(std::string_view engine, std::string_view token, std::string_view origin) {
  // Runs before the page's scripts in the top frame of every load; only
  // the bridge object leaks into the page.
  return fmt::format(R"js((() => {{
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.{handler};
  const call = (cmd, args) => port ? port.postMessage({{ cmd, args }}) : Promise.reject(new Error('the desktop bridge is not available'));
  const token = location.origin === {origin} ? {token} : "";
  window.__marbulonDesktop = {{
    engine: {engine},
    token,
    pickFolder(o = {{}}) {{
      return call('open', {{ directory: true, title: o.title, defaultPath: o.defaultPath, createFolders: true }});
    }},
    pickFile(o = {{}}) {{
      return call('open', {{ directory: false, title: o.title, defaultPath: o.defaultPath, filters: o.filters }});
    }},
    pickSave(o = {{}}) {{
      const filters = o.filters === undefined ? [{{ name: 'Marbulon project', extensions: ['marbulon'] }}] : o.filters;
      return call('save', {{ title: o.title, defaultPath: o.defaultPath, createFolders: true, filters }});
    }},
    version() {{
      return call('version', {{}});
    }},
  }};
  if (token !== "") document.cookie = "marbulon_token=" + encodeURIComponent(token) + "; path=/; SameSite=Strict";
}})();
)js",
                     fmt::arg("handler", kHandler), fmt::arg("origin", ScriptString(origin)), fmt::arg("token", ScriptString(token)),
                     fmt::arg("engine", ScriptString(engine)));
}

// The size is checked before parsing. The parser is told not to throw, and each value's type is
// tested before it is converted, because nlohmann's conversions throw on a mismatch.
Result<BridgeCall> ParseCall(std::string_view text) {
  if (text.size() > kMaxCall) return base::Fail(fmt::format("the call is too large ({} bytes, at most {})", text.size(), kMaxCall));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("a call is an object {cmd, args}");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return base::Fail("cmd must be text");
  BridgeCall c;
  const std::string name = *cmd;
  if (name == "version") c.kind = BridgeCall::Kind::Version;
  else if (name == "open") c.kind = BridgeCall::Kind::Open;
  else if (name == "save") c.kind = BridgeCall::Kind::Save;
  else return base::Fail("unknown command \"" + name.substr(0, 64) + "\"");
  nlohmann::json args = nlohmann::json::object();
  // A null args counts as absent and leaves the empty object.
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return base::Fail("args must be an object");
    args = *a;
  }
  // Version takes no options, so the contents of args are not looked at.
  if (c.kind == BridgeCall::Kind::Version) return c;
  // An absent or null key leaves the optional empty, which stays distinct from an empty text.
  auto text_field = [&](const char* key, std::optional<std::string>& out) -> base::Status {
    auto v = args.find(key);
    if (v == args.end() || v->is_null()) return {};
    if (!v->is_string()) return base::Fail(std::string(key) + " must be text");
    std::string s = *v;
    if (s.size() > kMaxText) return base::Fail(fmt::format("{} is too long (at most {} bytes)", key, kMaxText));
    out = std::move(s);
    return {};
  };
  // An absent or null key leaves the field at its default, false.
  auto flag = [&](const char* key, bool& out) -> base::Status {
    auto v = args.find(key);
    if (v == args.end() || v->is_null()) return {};
    if (!v->is_boolean()) return base::Fail(std::string(key) + " must be true or false");
    out = *v;
    return {};
  };
  if (auto s = text_field("title", c.title); !s) return base::Fail(s.error());
  if (auto s = text_field("defaultPath", c.default_path); !s) return base::Fail(s.error());
  if (auto s = flag("createFolders", c.create_folders); !s) return base::Fail(s.error());
  // Must come before the filters, which are read only when no folder is asked for.
  if (c.kind == BridgeCall::Kind::Open)
    if (auto s = flag("directory", c.directory); !s) return base::Fail(s.error());
  if (auto f = args.find("filters"); f != args.end() && !f->is_null() && !c.directory) {
    if (!f->is_array()) return base::Fail("filters must be a list");
    if (f->size() > kMaxFilters) return base::Fail(fmt::format("too many filters (at most {})", kMaxFilters));
    for (const auto& e : *f) {
      if (!e.is_object()) return base::Fail("a filter is an object {name, extensions}");
      FileFilter ff;
      auto n = e.find("name");
      if (n == e.end() || !n->is_string()) return base::Fail("a filter's name must be text");
      ff.name = *n;
      if (ff.name.size() > kMaxText) return base::Fail("a filter's name is too long");
      auto x = e.find("extensions");
      if (x == e.end() || !x->is_array()) return base::Fail("a filter's extensions must be a list");
      if (x->size() > kMaxExtensions) return base::Fail(fmt::format("too many extensions (at most {})", kMaxExtensions));
      for (const auto& ext : *x) {
        if (!ext.is_string()) return base::Fail("an extension must be text");
        std::string s = ext;
        // These characters have a meaning in a file pattern or a path, and AnyCasePattern copies
        // what it gets without escaping.
        if (s.empty() || s.size() > 64 || s.find_first_of("*?[]/\\") != std::string::npos)
          return base::Fail("an extension is a short name without * ? [ ] / or \\");
        // AnyCasePattern adds its own dot. Only the first is dropped: ".tar.gz" becomes "tar.gz".
        if (s.front() == '.') s.erase(0, 1);
        ff.extensions.push_back(std::move(s));
      }
      c.filters.push_back(std::move(ff));
    }
  }
  return c;
}

// Writes each ASCII letter as a bracketed pair, lower case first, and copies other bytes: "wav"
// gives "*.[wW][aA][vV]".
std::string AnyCasePattern(std::string_view ext) {
  std::string p = "*.";
  for (char c : ext) {
    char lo = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Starting from a std::string makes each + append; lo + up on its own would add two numbers.
    if (lo != up) p += std::string("[") + lo + up + "]";
    else p += c;
  }
  return p;
}

}  // namespace marbulon::desktop
