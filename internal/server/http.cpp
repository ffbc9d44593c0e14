/*
 * Looks up headers, query parameters, cookies and path values in a request, with the
 * percent-decoding and comparisons this needs. Queries and cookies are split afresh from the raw
 * text on each call, so nothing is cached. Header names are matched through EqualFold, while
 * parameter, cookie and path names must match byte for byte. The views that Get and PathValue
 * return point into the stored strings and hold only until those change.
 */
#include "internal/server/http.h"

#include <unistd.h>

namespace marbulon::server {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Dropping every spelling of the name first leaves a single field, which moves to the end of the
  // order.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

bool Unescape(std::string_view in, bool query, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two digits must follow the percent sign: for "%4", 0 + 2 >= 2 holds and decoding fails,
      // leaving in out what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string Request::Query(std::string_view name) const {
  std::vector<std::string> all = QueryAll(name);
  return all.empty() ? std::string() : std::move(all.front());
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    // Splitting comes before decoding, so an encoded "%26" stays inside its value.
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key, value;
    // A malformed escape drops this parameter alone and the scan goes on; a name without "="
    // counts as present with an empty value.
    if (!Unescape(part.substr(0, eq), true, key)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), true, value)) continue;
    out.push_back(std::move(value));
  }
  return out;
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : header.All()) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
      std::string_view val = trim(part.substr(eq + 1));
      // The size test keeps a lone quote from being taken as both ends of a pair.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return {};
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from stopping at the first difference, so the time does not show
  // where the strings part.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

}  // namespace marbulon::server

namespace marbulon::server {
FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}
}  // namespace marbulon::server
