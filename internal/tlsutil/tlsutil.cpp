/*
 * Loads a TLS certificate and key from PEM files, or makes a self-signed pair and keeps it in a
 * folder for later runs. SelfSigned first asks reusable whether the stored pair still serves; if
 * not, it builds a new one, writes both files and reads them back through LoadPair. A Pair holds
 * PEM text, which is parsed again whenever a certificate has to be examined. OpenSSL objects with
 * an owner pointer are released on every return path.
 */
#include "internal/tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace marbulon::tlsutil {

namespace {
// Makes a free function part of the deleter's type, so the pointer needs no stored function. The
// function must return void, which is why BioPtr uses BIO_free_all and not BIO_free.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Del<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;

// An empty file gives an empty string, which then fails in the PEM parser rather than here.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The BIO reads straight from pem without copying it, so pem must outlive the BIO. Only the first
// certificate in the text is read; the result is null if there is none.
X509Ptr parseCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}
// Accepts the traditional EC form that SelfSigned writes as well as PKCS#8.
KeyPtr parseKey(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// Decides whether a host is written and checked as an IP entry or a DNS entry of the certificate;
// the two are matched separately.
bool isIP(const std::string& s) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back so that a cut-off name still ends in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

base::Status writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the old file in one step: a reader finds the old content or the new, not half of it.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return base::Fail("open " + tmp + ": " + std::strerror(errno));
    out << bytes;
    // Buffered bytes may fail only when they are written out, so the flush has to come before the
    // check.
    out.flush();
    if (!out) return base::Fail("write " + tmp + ": " + std::strerror(errno));
  }
  // The umask may have taken bits away, or left too many for the key.
  if (chmod(tmp.c_str(), mode) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept before unlink, which can overwrite errno.
    std::string err = std::strerror(errno);
    unlink(tmp.c_str());
    return base::Fail("write " + path + ": " + err);
  }
  return {};
}

base::Status opensslFail(const char* what) { return base::Fail(std::string(what) + " failed"); }
}  // namespace

base::Result<Pair> LoadPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = readFile(certFile);
  if (!cert) return base::Fail(cert.error());
  auto key = readFile(keyFile);
  if (!key) return base::Fail(key.error());
  auto c = parseCert(*cert);
  if (!c) return base::Fail("failed to find any PEM data in certificate input");
  auto k = parseKey(*key);
  if (!k) return base::Fail("failed to find any PEM data in key input");
  // Both files may parse and still not belong together, for instance when only one of them was
  // replaced.
  if (X509_check_private_key(c.get(), k.get()) != 1) return base::Fail("private key does not match public key");
  // Returns the text as read, so further certificates after the first stay in CertPEM although
  // only the first was checked.
  return Pair{*cert, *key};
}

std::vector<std::string> Names() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (auto h = hostName(); !h.empty()) names.push_back(h);
  ifaddrs* ifs = nullptr;
  // If the interfaces cannot be listed, the fixed names and the host name are still returned.
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      // An interface may have no address, in which case the pointer is null.
      if (!i->ifa_addr || !i->ifa_netmask) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // In host byte order the shifts take the leading bytes on any machine: 127 is loopback,
        // 0xA9FE the IPv4 link-local block.
        uint32_t v = ntohl(a->sin_addr.s_addr);
        if ((v >> 24) == 127 || (v >> 16) == 0xA9FE) continue;
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      names.emplace_back(buf);
    }
    freeifaddrs(ifs);
  }
  return names;
}

namespace {
// The pair in the folder when it loads, has more than 30 days left and
// covers every extra host.
bool reusable(const std::string& folder, const std::vector<std::string>& extra, Pair& out) {
  auto p = LoadPair(folder + "/tls.crt", folder + "/tls.key");
  if (!p) return false;
  auto c = parseCert(p->CertPEM);
  if (!c) return false;
  // 30 days in seconds from now.
  time_t limit = time(nullptr) + 30 * 24 * 3600;
  // X509_cmp_time returns 0 on an error, so a date that cannot be read also counts as expired.
  if (X509_cmp_time(X509_get0_notAfter(c.get()), &limit) <= 0) return false;
  for (const auto& h : extra) {
    if (h.empty()) continue;
    // A match is 1, no match 0 and an error negative; anything but 1 leads to a new certificate.
    int ok = isIP(h) ? X509_check_ip_asc(c.get(), h.c_str(), 0) : X509_check_host(c.get(), h.data(), h.size(), 0, nullptr);
    if (ok != 1) return false;
  }
  // Written only once all checks have passed; on false the caller's Pair is unchanged.
  out = *p;
  return true;
}

bool addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}
}  // namespace

base::Result<Pair> SelfSigned(const std::string& folder, const std::vector<std::string>& extraHosts) {
  Pair reuse;
  if (reusable(folder, extraHosts, reuse)) return reuse;
  // Creates the folder one level at a time: for "a/b" first "a", then "a/b". Starting at 1 skips
  // the empty part before a leading slash, and a level that exists is no error.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail("mkdir " + part + ": " + std::strerror(errno));
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(opensslFail("generate key").error());
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // A serial below 2^120.
  unsigned char serial[15];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail("random serial failed");
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock runs slightly behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Two calendar years on, as the date normalises (Feb 29 → Mar 1).
  time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  t.tm_year += 2;
  time_t end = timegm(&t);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), end);
  X509_set_pubkey(cert.get(), key.get());
  // This points into the certificate, so the entries added below change its subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = "Marbulon (" + hostName() + ")";
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Marbulon self-signed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject marks the certificate as self-signed. The name is copied, so its
  // entries must be complete by now.
  X509_set_issuer_name(cert.get(), name);
  std::vector<std::string> all = Names();
  for (const auto& h : extraHosts)
    if (!h.empty()) all.push_back(h);
  std::string dns, ips;
  for (const auto& n : all) {
    std::string& dst = isIP(n) ? ips : dns;
    if (!dst.empty()) dst += ",";
    dst += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  std::string san = dns;
  if (!ips.empty()) san += (san.empty() ? "" : ",") + ips;
  if (!addExt(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), NID_ext_key_usage, "serverAuth") || !addExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      (!san.empty() && !addExt(cert.get(), NID_subject_alt_name, san)))
    return base::Fail("certificate extensions failed");
  // Comes after the fields and extensions because the signature covers them; a later change would
  // invalidate it. The return value is the signature's length, 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail("sign certificate failed");
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1) return base::Fail("encode certificate failed");
  // SEC 1 "EC PRIVATE KEY".
  if (PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail("encode key failed");
  auto bioText = [](BIO* b) {
    char* data = nullptr;
    // The data belongs to the BIO and has no closing zero, so it is copied by length.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  if (auto st = writeFile(folder + "/tls.crt", bioText(cb.get()), 0644); !st) return base::Fail(st.error());
  // If this fails, the new certificate is left with the old key or none. LoadPair then refuses the
  // pair, so the next call makes a fresh one.
  if (auto st = writeFile(folder + "/tls.key", bioText(kb.get()), 0600); !st) return base::Fail(st.error());
  return LoadPair(folder + "/tls.crt", folder + "/tls.key");
}

std::string Describe(const Pair& p) {
  auto c = parseCert(p.CertPEM);
  if (!c) return "certificate";
  std::string cn;
  char buf[512] = {};
  // A negative result means the subject has no common name, and cn stays empty.
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof buf - 1) >= 0) cn = buf;
  tm t{};
  ASN1_TIME_to_tm(X509_get0_notAfter(c.get()), &t);
  char date[16];
  // tm counts years from 1900 and months from 0.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::vector<std::string> dns, ips;
  // Null when the certificate has no such extension, hence the test in the loop; otherwise the
  // list is owned here and freed below.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
    } else if (g->type == GEN_IPADD) {
      char ip[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(g->d.iPAddress);
      const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
      // An IP entry holds raw bytes, four for IPv4, so the length selects the family.
      inet_ntop(len == 4 ? AF_INET : AF_INET6, d, ip, sizeof ip);
      ips.emplace_back(ip);
    }
  }
  if (sans) GENERAL_NAMES_free(sans);
  std::string list;
  // DNS names come first, then addresses, whatever their order in the certificate.
  for (const auto* v : {&dns, &ips})
    for (const auto& n : *v) list += (list.empty() ? "" : " ") + n;
  return cn + ", valid until " + date + ", for [" + list + "]";
}

}  // namespace marbulon::tlsutil
