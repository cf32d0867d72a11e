#include "testing/process_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace velk::testing {

const TestCa& process_test_ca() {
  static TempDir folder("velk-update-ca");
  static TestCa ca(folder.path());
  static const bool trusted = [] { return ::setenv("SSL_CERT_FILE", ca.certificate_path().c_str(), 1) == 0; }();
  EXPECT_TRUE(trusted);
  return ca;
}

}  // namespace velk::testing
