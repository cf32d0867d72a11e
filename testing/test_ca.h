#pragma once
// A certificate authority made at test time (OpenSSL, EC P-256), and server certificates it
// signs, written as PEM files. Clients trust it through SSL_CERT_FILE or their own CA setting.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velk::testing {

struct IssuedCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, unencrypted
};

class TestCa {
 public:
  // Makes the CA and writes its certificate to `folder`/"test-ca.pem".
  explicit TestCa(const std::filesystem::path& folder);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& certificate_path() const;

  // A server certificate for these DNS names and IP addresses, written as "{label}.pem" and
  // "{label}-key.pem" in the CA's folder.
  IssuedCertificate issue_server_certificate(const std::string& label, const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
