// Certificates for HTTPS: a self-signed one kept in a folder and reused
// while it stays valid for more than 30 days and covers the names asked for.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace marbulon::tlsutil {

// A certificate chain and its private key, both PEM.
struct Pair {
  std::string CertPEM;
  std::string KeyPEM;
};

// Reads a PEM certificate and key file and checks that they belong together.
base::Result<Pair> LoadPair(const std::string& certFile, const std::string& keyFile);

// The pair in <folder>/tls.crt and tls.key, made (ECDSA P-256) when missing,
// damaged, within 30 days of its end, or not covering an extra host.
base::Result<Pair> SelfSigned(const std::string& folder, const std::vector<std::string>& extraHosts);

// "localhost", "127.0.0.1", "::1", the host name, then the interface
// addresses that are neither loopback nor link-local.
std::vector<std::string> Names();

// "<CN>, valid until YYYY-MM-DD, for [names...]", or "certificate".
std::string Describe(const Pair& p);

}  // namespace marbulon::tlsutil
