// A stand-in for marbulon-engine and marbulon-server in the launcher's
// tests. Its role comes from its first word (engine: "serve", server:
// "-addr"), its behaviour from FAKE_ENGINE or FAKE_SERVER, a comma list of:
//   exit=N      exit at once with status N
//   hang        never listen and ignore SIGTERM (only SIGKILL ends it)
//   delay=MS    wait before listening
//   listen      listen on the address of its words and answer every
//               connection (server: with FAKE_REPLY, %XX escapes allowed)
//   silent      listen, accept, and never answer
// It appends to FAKE_LOG one line per event: "<role> words <w1> <w2> …",
// "<role> token <value or -unset->", "<role> pid <n>", "<role> end eof" when
// its standard input ends, "<role> end term" on SIGTERM; then it exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int log_fd = -1;
char term_line[64];
size_t term_len = 0;

void Log(const std::string& s) {
  if (log_fd < 0) return;
  std::string l = s + "\n";
  (void)!write(log_fd, l.data(), l.size());
}

void OnTerm(int) {
  if (log_fd >= 0) (void)!write(log_fd, term_line, term_len);
  _exit(0);
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string role = !words.empty() && words[0] == "serve" ? "engine" : "server";
  if (const char* f = getenv("FAKE_LOG")) log_fd = open(f, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string all = role + " words";
  for (auto& w : words) all += " " + w;
  Log(all);
  const char* tok = getenv("MARBULON_DESKTOP_TOKEN");
  Log(role + " token " + (tok ? tok : "-unset-"));
  Log(role + " pid " + std::to_string(getpid()));
  std::string t = role + " end term\n";
  std::memcpy(term_line, t.data(), t.size());
  term_len = t.size();

  const char* plan_env = getenv(role == "engine" ? "FAKE_ENGINE" : "FAKE_SERVER");
  std::string plan = plan_env ? plan_env : "listen";
  bool listen_ = false, silent = false, hang = false;
  int delay = 0;
  for (size_t at = 0; at <= plan.size();) {
    size_t end = plan.find(',', at);
    if (end == std::string::npos) end = plan.size();
    std::string item = plan.substr(at, end - at);
    at = end + 1;
    if (item.starts_with("exit=")) return std::atoi(item.c_str() + 5);
    if (item == "hang") hang = true;
    if (item.starts_with("delay=")) delay = std::atoi(item.c_str() + 6);
    if (item == "listen") listen_ = true;
    if (item == "silent") listen_ = silent = true;
  }
  if (hang) {
    signal(SIGTERM, SIG_IGN);
    Log(role + " hanging");
    for (;;) pause();
  }
  signal(SIGTERM, OnTerm);
  std::thread([role] {
    char buf[256];
    while (read(0, buf, sizeof buf) > 0) {
    }
    Log(role + " end eof");
    _exit(0);
  }).detach();
  if (delay) usleep(static_cast<useconds_t>(delay) * 1000);
  if (!listen_) {
    for (;;) pause();
  }
  std::string addr;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--addr" || words[i] == "-addr") addr = words[i + 1];
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    Log(role + " bind failed");
    return 1;
  }
  std::string reply = Unescape(getenv("FAKE_REPLY") ? getenv("FAKE_REPLY") : "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}");
  std::vector<int> held;
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (silent) {
      held.push_back(c);
      continue;
    }
    if (role == "server") {
      char buf[512];
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, reply.data(), reply.size());
    }
    close(c);
  }
}
