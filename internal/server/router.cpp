/*
 * Parses route patterns into segments once, at registration, then resolves requests by a linear
 * scan over them. Handle and Find cut paths with the same split, so a pattern and a request path
 * are compared part by part and by their trailing slash. Find lets matches filter the routes and
 * moreSpecific rank them, and Serve acts on the result. A Match points at the handler inside
 * routes_, so registering another route may invalidate it.
 */
#include "internal/server/router.h"

#include <algorithm>
#include <set>

namespace marbulon::server {

namespace {
// "/a/b/" → {"a","b"} with trailingSlash; "/" → {} with trailingSlash.
std::vector<std::string_view> split(std::string_view path, bool& trailingSlash) {
  std::vector<std::string_view> parts;
  // The parts are views into the caller's string, which must outlive them. Inner empty parts are
  // kept: "/a//b" gives "a", "", "b".
  trailingSlash = path.size() > 0 && path.back() == '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (trailingSlash && !path.empty()) path.remove_suffix(1);
  if (path.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}
}  // namespace

void NotFound(Response& res) {
  res.status = 404;
  res.header.Set("Content-Type", "text/plain; charset=utf-8");
  res.header.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void Router::Handle(std::string pattern, Handler h, uint64_t bodyLimit) {
  Route r;
  std::string_view p = pattern;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    r.method = std::string(p.substr(0, sp));
    p = p.substr(sp + 1);
  }
  bool trailing = false;
  auto parts = split(p, trailing);
  // "/x/{$}" has no trailing slash of its own, so the marker is popped and exact stands for the
  // slash the request must then carry.
  if (!parts.empty() && parts.back() == "{$}") {
    parts.pop_back();
    r.exact = true;
  } else if (trailing) {
    r.prefix = true;
  }
  for (auto part : parts) {
    Seg s;
    // A bare "{}" is too short to name anything and stays literal text.
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      s.wild = true;
      s.text = std::string(part.substr(1, part.size() - 2));
    } else {
      s.text = std::string(part);
    }
    r.segs.push_back(std::move(s));
  }
  r.handler = std::move(h);
  r.limit = bodyLimit;
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, const std::vector<std::string_view>& parts, bool trailingSlash,
                     std::vector<std::pair<std::string, std::string>>* params) const {
  if (r.prefix) {
    // "/x/" matches "/x/" and everything below; "/" matches all.
    if (parts.size() < r.segs.size()) return false;
    // "/x" does not match the prefix "/x/". The pattern "/" has no segments and is exempt, so it
    // takes an empty path too.
    if (parts.size() == r.segs.size() && !trailingSlash && !r.segs.empty()) return false;
  } else if (r.exact) {
    // "/x/{$}" matches only "/x/" ("/{$}" only "/").
    if (parts.size() != r.segs.size() || !trailingSlash) return false;
  } else {
    if (parts.size() != r.segs.size() || trailingSlash) return false;
  }
  // The count checks above guarantee at least as many parts as segments, so parts[i] stays in
  // range.
  for (size_t i = 0; i < r.segs.size(); ++i) {
    if (r.segs[i].wild) {
      if (parts[i].empty()) return false;
    } else if (r.segs[i].text != parts[i]) {
      return false;
    }
  }
  if (params) {
    params->clear();
    for (size_t i = 0; i < r.segs.size(); ++i)
      if (r.segs[i].wild) params->emplace_back(r.segs[i].text, std::string(parts[i]));
  }
  return true;
}

// Both patterns match the same path: the one with a literal where the other
// has a wildcard (leftmost difference first) is the narrower; a full-length
// pattern is narrower than a prefix one; a longer prefix than a shorter one.
bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i)
    if (a.segs[i].wild != b.segs[i].wild) return !a.segs[i].wild;
  // On equal shape a route bound to a method beats one for any method. A full tie returns false,
  // which leaves the earlier registered route in place in Find.
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  return false;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  bool trailing = false;
  auto parts = split(path, trailing);
  Match m;
  const Route* best = nullptr;
  // The set sorts and removes duplicates: GET and POST routes on one path give "GET, HEAD, POST".
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matches(r, parts, trailing, nullptr)) continue;
    bool methodOK = r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
    if (!methodOK) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || moreSpecific(r, *best)) best = &r;
  }
  if (best) {
    m.handler = &best->handler;
    m.bodyLimit = best->limit;
    // Parameters are copied only for the winner; the scan passes null to avoid building them for
    // each candidate.
    matches(*best, parts, trailing, &m.params);
    return m;
  }
  for (const auto& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.path);
  if (m.handler) {
    req.params = std::move(m.params);
    (*m.handler)(req, res);
    return;
  }
  if (!m.allow.empty()) {
    res.status = 405;
    res.header.Set("Allow", m.allow);
    res.header.Set("Content-Type", "text/plain; charset=utf-8");
    res.header.Set("X-Content-Type-Options", "nosniff");
    res.body = "Method Not Allowed\n";
    return;
  }
  NotFound(res);
}

}  // namespace marbulon::server
