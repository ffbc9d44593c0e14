// marbulon-server's command line and start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::servercmd {

// Runs the program; the process's exit status.
int Main(int argc, char** argv);

// The command line, as parsed.
struct Flags {
  std::string dir, fixture, addr = "127.0.0.1:8080", webDir, provider = "anthropic",
                            baseURL = "http://localhost:11434/v1", planner = "claude-sonnet-5-5",
                            fast = "claude-haiku-5-5", soundfont, ledger, healthcheck, plugins, tlsCert, tlsKey,
                            tlsSelfSigned, tlsHosts, workspaces, projects, instruments, downloads, desktopToken, engine;
  bool synthetic = false, noChat = false, site = false, lifeline = false;
  double maxUSD = 1;
};

// Parses the arguments after the program name. exitCode: -1 to go on, 0
// after -h, 2 after a bad flag (the usage is written to `usage` then).
Flags ParseFlags(const std::vector<std::string>& args, int& exitCode, std::string& usage);

// GETs the URL (https first for an http:// URL) within 3 s; 200 is fine.
base::Status probe(const std::string& url);

// The host of "host:port" is "localhost" or a loopback address.
bool isLoopback(std::string_view addr);

// -tls-hosts split at commas, trimmed, empty ones dropped.
std::vector<std::string> splitHosts(std::string_view s);

// Makes this process's own subfolder of the scratch root, marked as ours,
// and removes the marked subfolders of processes that are gone.
base::Result<std::string> prepareScratch(const std::string& root);

}  // namespace marbulon::servercmd
