// Method-and-path routing: "{name}" matches one path segment, a final
// "{$}" only the exact path, a final "/" every path below it; the most
// specific matching pattern wins; a GET pattern also answers HEAD; a path
// known only under other methods is answered 405 with Allow; anything else
// 404 with the plain text "404 page not found".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/http.h"

namespace marbulon::server {

inline constexpr uint64_t kMiB = 1024 * 1024;
// The body limit of routes that read JSON.
inline constexpr uint64_t kJSONLimit = 32 * kMiB;
// Or'ed into a route's body limit: the handler reads the body itself
// through Request::readBody instead of getting it whole.
inline constexpr uint64_t kStreamed = uint64_t{1} << 63;

class Router {
 public:
  // pattern: "GET /api/project", "POST /api/workspaces/{id}/close", "GET /".
  // bodyLimit: the most body bytes the route reads (exactly that many are
  // accepted).
  void Handle(std::string pattern, Handler h, uint64_t bodyLimit = kJSONLimit);

  struct Match {
    const Handler* handler = nullptr;  // null: 404 or 405
    uint64_t bodyLimit = kJSONLimit;
    std::string allow;  // non-empty: 405 with this Allow header
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Routes the request and runs its handler, or writes the 404/405 reply.
  void Serve(Request& req, Response& res) const;

 private:
  struct Seg {
    std::string text;  // literal text, or the wildcard's name
    bool wild = false;
  };
  struct Route {
    std::string method;  // "" = any
    std::vector<Seg> segs;
    bool prefix = false;  // ends in "/": matches every path below
    bool exact = false;   // ends in "{$}"
    Handler handler;
    uint64_t limit;
  };
  bool matches(const Route& r, const std::vector<std::string_view>& parts, bool trailingSlash,
               std::vector<std::pair<std::string, std::string>>* params) const;
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

// The plain-text 404 and 405 replies.
void NotFound(Response& res);

}  // namespace marbulon::server
