#include "testing/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace velk::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) fail("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("signing failed");
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) fail("cannot write " + path.string());
  const int ok = cert ? PEM_write_bio_X509(bio, cert) : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  if (!ok) fail("cannot write " + path.string());
}

}  // namespace

struct TestCa::Impl {
  std::filesystem::path folder;
  std::filesystem::path certificate_path;
  Key key;
  Cert certificate;
};

TestCa::TestCa(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = folder;
  impl_->key = make_key();
  impl_->certificate = make_certificate(impl_->key.get(), "velk test CA", nullptr);
  X509* ca = impl_->certificate.get();
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  sign(ca, impl_->key.get());
  impl_->certificate_path = folder / "test-ca.pem";
  write_pem(impl_->certificate_path, ca, nullptr);
}

TestCa::~TestCa() = default;

const std::filesystem::path& TestCa::certificate_path() const { return impl_->certificate_path; }

IssuedCertificate TestCa::issue_server_certificate(const std::string& label, const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses) const {
  Key key = make_key();
  const std::string common_name = dns_names.empty() ? (ip_addresses.empty() ? label : ip_addresses[0]) : dns_names[0];
  Cert cert = make_certificate(key.get(), common_name, impl_->certificate.get());
  std::string names;
  for (const auto& n : dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& a : ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + a;
  add_extension(cert.get(), impl_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->certificate.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), impl_->certificate.get(), NID_ext_key_usage, "serverAuth");
  if (!names.empty()) add_extension(cert.get(), impl_->certificate.get(), NID_subject_alt_name, names);
  sign(cert.get(), impl_->key.get());
  IssuedCertificate issued{impl_->folder / (label + ".pem"), impl_->folder / (label + "-key.pem")};
  write_pem(issued.certificate, cert.get(), nullptr);
  write_pem(issued.key, nullptr, key.get());
  return issued;
}

}  // namespace velk::testing
