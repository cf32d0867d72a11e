#pragma once
// One test CA for the whole test process, trusted through SSL_CERT_FILE: the HTTP client reads
// its trust store once, so every https test of a process shares this one.

#include "testing/test_ca.h"

namespace velk::testing {

const TestCa& process_test_ca();

}  // namespace velk::testing
