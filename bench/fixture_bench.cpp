// The demo projects' costs. No outside program makes these projects, so the
// yardstick is loading them: building one (build, validate, encode) beside
// decoding and validating its own project.json bytes, and CPython's
// json.load of the same file for scale. Every browser's first visit builds
// the showcase, so building should cost no more than loading.
//
// Also the start-up of marbulon-server: from the process start to /healthz
// answering 200, with -synthetic (built in memory) beside -dir on a folder
// holding the same project (read from disk). The server is found beside this
// program's build folder (cmd/server/marbulon-server) or in $MARBULON_SERVER.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fixture/fixture.h"
#include "internal/project/codec.h"
#include "internal/project/validate.h"

namespace {

namespace fs = std::filesystem;
using namespace marbulon;

struct demo {
  const char* name;
  std::function<project::Project()> build;
};

const demo kDemos[] = {
    {"DMinor", [] { return fixture::DMinor().first; }},
    {"Showcase", [] { return fixture::Showcase(); }},
    {"Synthetic", [] { return fixture::Synthetic(12, 10000); }},
};

std::string bytesOf(const demo& d) {
  auto text = project::Encode(d.build());
  if (!text) std::abort();
  return *text;
}

std::string fileOf(const demo& d) {
  std::string path = std::string("/tmp/bench-fixture-") + d.name + ".json";
  std::ofstream(path, std::ios::binary) << bytesOf(d);
  return path;
}

void BM_Build(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  size_t bytes = 0;
  for (auto _ : state) {
    project::Project p = d.build();
    if (auto st = project::Validate(p); !st) state.SkipWithError(st.error().message().c_str());
    auto text = project::Encode(p);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Build)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The parts of BM_Build on their own: building alone, and the whole-project
// check and the encoding of a built project.
void BM_BuildOnly(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  for (auto _ : state) benchmark::DoNotOptimize(d.build());
}
BENCHMARK(BM_BuildOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Validate(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  const project::Project p = d.build();
  for (auto _ : state) benchmark::DoNotOptimize(project::Validate(p));
}
BENCHMARK(BM_Validate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  const project::Project p = d.build();
  for (auto _ : state) benchmark::DoNotOptimize(project::Encode(p));
}
BENCHMARK(BM_Encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_DecodeValidate(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  const std::string text = bytesOf(d);
  for (auto _ : state) {
    auto p = project::Decode(text);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DecodeValidate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The best of 20 json.load calls in one CPython process.
void BM_CPythonJsonLoad(benchmark::State& state) {
  const demo& d = kDemos[state.range(0)];
  state.SetLabel(d.name);
  const std::string cmd = "python3 -c 'import json,sys,time\nb=1e9\nfor _ in range(20):\n t=time.perf_counter()\n "
                          "json.load(open(sys.argv[1]))\n b=min(b,time.perf_counter()-t)\nprint(b)' " +
                          fileOf(d);
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double secs = -1;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) state.SkipWithError("python3 failed");
    if (p) pclose(p);
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_CPythonJsonLoad)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::string serverPath() {
  if (const char* s = std::getenv("MARBULON_SERVER")) return s;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cmd/server/marbulon-server").string();
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// One GET /healthz; true on a 200.
bool healthy(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[64] = {};
      ok = read(fd, buf, sizeof buf - 1) > 12 && std::string(buf).starts_with("HTTP/1.1 200");
    }
  }
  close(fd);
  return ok;
}

// Seconds from the fork to /healthz answering 200; -1 after 20 s.
double startToHealthy(std::vector<std::string> args) {
  const int port = freePort();
  args.insert(args.begin(), serverPath());
  args.push_back("-addr");
  args.push_back("127.0.0.1:" + std::to_string(port));
  args.push_back("-no-chat");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  double secs = -1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    if (healthy(port)) {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return secs;
}

void BM_StartToHealthz(benchmark::State& state) {
  const bool synthetic = state.range(0) == 0;
  state.SetLabel(synthetic ? "-synthetic" : "-dir (same project on disk)");
  const fs::path dir = fs::temp_directory_path() / ("bench-fixture-dir-" + std::to_string(getpid()));
  if (!synthetic) {
    fs::create_directories(dir);
    std::ofstream(dir / "project.json", std::ios::binary) << bytesOf(kDemos[2]);
  }
  if (!fs::exists(serverPath())) state.SkipWithError(("no server at " + serverPath()).c_str());
  for (auto _ : state) {
    double secs = startToHealthy(synthetic ? std::vector<std::string>{"-synthetic"}
                                           : std::vector<std::string>{"-dir", dir.string()});
    if (secs < 0) {
      state.SkipWithError("the server did not answer");
      break;
    }
    state.SetIterationTime(secs);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartToHealthz)->DenseRange(0, 1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
