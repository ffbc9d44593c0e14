/*
 * Takes one self-signed pair through creation, reuse, replacement for new hosts and replacement
 * after damage. The stages share a folder, so each depends on the files left by the one before. A
 * separate test checks the order and filtering of the default names.
 */
#include "internal/tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace marbulon::tlsutil {
namespace {

namespace fs = std::filesystem;

TEST(SelfSigned, MadeOnceReusedAndRemadeForNewHosts) {
  // The process id keeps parallel runs apart, and the nested "certs" makes SelfSigned create a
  // missing parent too.
  fs::path dir = fs::temp_directory_path() / ("tlsutil-" + std::to_string(getpid())) / "certs";
  fs::remove_all(dir.parent_path());
  auto a = SelfSigned(dir.string(), {});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(a->KeyPEM.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  std::string d = Describe(*a);
  EXPECT_TRUE(d.starts_with("Marbulon (")) << d;
  EXPECT_NE(d.find(", valid until "), std::string::npos);
  EXPECT_NE(d.find("for [localhost"), std::string::npos) << d;
  EXPECT_NE(d.find(" 127.0.0.1 ::1"), std::string::npos) << d;

  // An empty host and one already covered ask for nothing new, so the certificate must come back
  // unchanged.
  auto b = SelfSigned(dir.string(), {"", "localhost"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CertPEM, a->CertPEM);

  auto c = SelfSigned(dir.string(), {"studio.example", "10.1.2.3"});
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->CertPEM, a->CertPEM);
  std::string dc = Describe(*c);
  // DNS names first, then the IP addresses.
  EXPECT_LT(dc.find("studio.example"), dc.find("127.0.0.1")) << dc;
  EXPECT_GT(dc.find("10.1.2.3"), dc.find("::1")) << dc;
  // One of the two extra hosts is a subset of what the certificate covers, so nothing is remade.
  auto again = SelfSigned(dir.string(), {"10.1.2.3"});
  EXPECT_EQ(again->CertPEM, c->CertPEM);
  EXPECT_EQ(Describe(Pair{"junk", ""}), "certificate");

  // A damaged pair is replaced, not an error.
  { std::ofstream(dir / "tls.crt") << "garbage"; }
  auto d2 = SelfSigned(dir.string(), {});
  ASSERT_TRUE(d2.has_value());
  EXPECT_NE(d2->CertPEM, c->CertPEM);
  fs::remove_all(dir.parent_path());
}

TEST(Names, DefaultsFirstNoLoopbackOrLinkLocal) {
  auto n = Names();
  // Stops here on a short list, before the fixed indexes below read past its end.
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n[0], "localhost");
  EXPECT_EQ(n[1], "127.0.0.1");
  EXPECT_EQ(n[2], "::1");
  for (size_t i = 3; i < n.size(); ++i) {
    EXPECT_FALSE(n[i].starts_with("127.")) << n[i];
    EXPECT_FALSE(n[i].starts_with("169.254.")) << n[i];
    EXPECT_FALSE(n[i].starts_with("fe80:")) << n[i];
  }
}

}  // namespace
}  // namespace marbulon::tlsutil
