#pragma once
// For the HTTP client tests: a request of a URL with a ten-second limit, and a fake cloud that
// checks no signatures to send it to.

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "daemon/foundation/http_client.h"
#include "testing/fake_cloud.h"

namespace velk::daemon::foundation::test {

using namespace std::chrono_literals;
using velk::testing::FakeCloud;

inline HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = 10s;
  return request;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { cloud_.set_verify_signatures(false); }
  std::string url(std::string_view path) const { return cloud_.base_url() + std::string(path); }
  FakeCloud cloud_;
};

}  // namespace velk::daemon::foundation::test
