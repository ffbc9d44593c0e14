// The desktop bridge without GTK: the page script that defines
// `__marbulonDesktop` and the token cookie, the checks of page addresses,
// and the reading of the page's bridge calls. The window (window.h) runs
// the script and answers the calls; everything it decides about text is
// here, where the tests reach it without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::desktop {

using base::Result;

inline constexpr std::string_view kVersion = "0.1.0";
// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kHandler = "marbulon";

// The parts of an absolute URL the shell looks at.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // lower case; "" for schemes without one
  int port = -1;       // the explicit or default port, -1 when none
  bool userinfo = false;
};

// An absolute URL, or an error for text that does not parse as one (no
// scheme, a special scheme without a host, a bad port).
Result<URL> ParseURL(std::string_view text);

// The serialised origin of an http(s) or ws(s) address ("http://127.0.0.1:47821"),
// "null" for anything else, as `location.origin` reads it.
std::string OriginOf(std::string_view url);

// Whether a page at `uri` may call the native services: plain HTTP on
// 127.0.0.1 written literally, any port and path.
bool MayCallBridge(std::string_view uri);

// `s` as a double-quoted script string literal that reads back exactly `s`.
std::string ScriptString(std::string_view s);

// The bridge script. Only a page of `origin` sees the token and gets the
// cookie; any other page sees an empty token.
std::string BridgeScript(std::string_view engine, std::string_view token, std::string_view origin);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// One call from the page, checked.
struct BridgeCall {
  enum class Kind { Version, Open, Save };
  Kind kind = Kind::Version;
  bool directory = false;       // open: a folder instead of a file
  bool create_folders = false;  // the dialog may make new folders
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// Reads the JSON of a call ({"cmd": …, "args": {…}}). Wrong types, unknown
// commands and oversized values are refused with a message for the page.
Result<BridgeCall> ParseCall(std::string_view json);

// A file-name pattern that matches "*.ext" in any letter case.
std::string AnyCasePattern(std::string_view ext);

}  // namespace marbulon::desktop
