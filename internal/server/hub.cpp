/*
 * Fans messages out to WebSocket clients and checks the handshakes that open such connections.
 * broadcast puts one shared message into the clients' queues and wakes their transports, which
 * then fetch it through the session's Next. One mutex guards the client set, the queues and the
 * wake functions, while closeAll raises a separate flag that ends the sessions.
 */
#include "internal/server/hub.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

namespace marbulon::server {

class hub::session : public WSSession {
 public:
  session(std::shared_ptr<hub> h, std::string tag) : h_(std::move(h)), c_(std::make_shared<client>()) {
    c_->tag = std::move(tag);
  }

  void Start(std::function<void()> wake) override {
    {
      // The wake function is stored before the client joins the set, under one lock, so broadcast
      // never meets a client without it.
      std::lock_guard l(h_->mu_);
      c_->wake = std::move(wake);
      h_->clients_.insert(c_);
    }
    // A hub closed before this client joined still ends it.
    if (h_->closed()) c_->wake();
  }

  std::shared_ptr<const std::string> Next(bool& closing) override {
    closing = h_->closed();
    // Closing wins over the queue: messages still waiting are not delivered.
    if (closing) return nullptr;
    std::lock_guard l(h_->mu_);
    if (c_->queue.empty()) return nullptr;
    auto m = std::move(c_->queue.front());
    c_->queue.pop_front();
    return m;
  }

  void End() override {
    std::lock_guard l(h_->mu_);
    h_->clients_.erase(c_);
    c_->queue.clear();
  }

 private:
  std::shared_ptr<hub> h_;
  std::shared_ptr<client> c_;
};

void hub::broadcast(std::shared_ptr<const std::string> msg) {
  if (!msg) return;
  std::lock_guard l(mu_);
  for (const auto& c : clients_) {
    // A client this far behind misses the message, which bounds its memory and holds up nobody
    // else; what it has queued stays.
    if (c->queue.size() >= kClientQueue) continue;
    c->queue.push_back(msg);
    c->wake();
  }
}

size_t hub::count() {
  std::lock_guard l(mu_);
  return clients_.size();
}

size_t hub::countOthers(std::string_view tag) {
  std::lock_guard l(mu_);
  size_t n = 0;
  // With tags "a", "a", "" and "b", asking for "a" gives 2, as an untagged client counts as
  // another.
  for (const auto& c : clients_) n += c->tag.empty() || c->tag != tag;
  return n;
}

void hub::closeAll() {
  std::call_once(once_, [this] {
    // The flag goes up before the walk, so a client joining too late to be woken here finds it in
    // Start.
    done_.store(true);
    std::lock_guard l(mu_);
    for (const auto& c : clients_) c->wake();
  });
}

std::shared_ptr<WSSession> hub::newSession(std::string tag) {
  // shared_from_this needs a hub already owned by a shared_ptr; the session then keeps it alive.
  return std::make_shared<session>(shared_from_this(), std::move(tag));
}

namespace {
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}
// Shell-style match where "*" is any run of characters other than '/'.
bool globMatch(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat.front() == '*') {
    // Tries the star as a run of 0, 1, 2... characters; a slash may follow the run but not be part
    // of it.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (globMatch(pat.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  if (s.empty() || (pat.front() != '?' && pat.front() != s.front()) || (pat.front() == '?' && s.front() == '/'))
    return false;
  return globMatch(pat.substr(1), s.substr(1));
}
}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view originHost = rest.substr(0, rest.find_first_of("/?#"));
  // Text before "@" is user information, so "localhost:1@other" is judged as "other".
  if (size_t at = originHost.rfind('@'); at != std::string_view::npos) originHost = originHost.substr(at + 1);
  if (EqualFold(originHost, host)) return true;
  std::string h = lowerASCII(originHost);
  // Both patterns need the colon: "localhost:5173" passes here, a bare "localhost" does not.
  for (std::string_view pat : {"localhost:*", "127.0.0.1:*"})
    if (globMatch(pat, h)) return true;
  return false;
}

namespace {
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.All()) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      if (EqualFold(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool validWSKey(std::string_view key) {
  key = trimSpace(key);
  // Sixteen bytes are 128 bits, which take 22 base64 characters and "==" to fill 24.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return true;
}

std::string wsAccept(std::string_view key) {
  std::string in(trimSpace(key));
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20-byte digest takes 4 * 7 = 28 characters, plus the closing NUL that EVP_EncodeBlock
  // writes but leaves out of n.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace marbulon::server
