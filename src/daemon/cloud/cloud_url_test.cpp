#include "daemon/cloud/cloud_url.h"

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_endpoints.h"

namespace velk::daemon::cloud {
namespace {

TEST(CloudUrl, JoinsWithExactlyOneSlashAtTheSeam) {
  for (const char* base : {"http://cloud.test", "http://cloud.test/", "http://cloud.test//"}) {
    EXPECT_EQ(cloud_endpoint_url(base, "/api/v1/devices/register"), "http://cloud.test/api/v1/devices/register")
        << base;
  }
}

TEST(CloudUrl, OnlyLowerCaseSchemesMakeAnAbsolutePath) {
  EXPECT_EQ(cloud_endpoint_url("http://cloud.test/", "https://other.test/x"), "https://other.test/x");
  EXPECT_EQ(cloud_endpoint_url("http://cloud.test/", "http://other.test/x"), "http://other.test/x");
  EXPECT_EQ(cloud_endpoint_url("http://cloud.test/", "HTTPS://other.test/x"), "http://cloud.testHTTPS://other.test/x");
}

TEST(CloudUrl, OnlyBytesAPathCannotCarryAreEncodedOnTheWire) {
  EXPECT_EQ(encode_path_for_wire("/api/v1/devices/dev-1_~.:@!$&'()*+,;=/x"),
            "/api/v1/devices/dev-1_~.:@!$&'()*+,;=/x");
  EXPECT_EQ(encode_path_for_wire("/d/a b?c#d%e\x01\x7f\xc3\xa9"), "/d/a%20b%3Fc%23d%25e%01%7F%C3%A9");
  EXPECT_EQ(cloud_wire_url("http://c.test/", "/d/a b"), "http://c.test/d/a%20b");
  EXPECT_EQ(cloud_wire_url("http://c.test/", "http://o.test/a b"), "http://o.test/a b");
}

struct OriginCase {
  const char* from;
  const char* to;
  bool allowed;
};

TEST(CloudUrl, RedirectsStayOnTheSameOrigin) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x=1", true},
      {"https://cloud.test/a", "https://CLOUD.test:443/b", true},
      {"http://cloud.test/a", "http://cloud.test:80/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"https://cloud.test/a", "http://cloud.test/a", false},
      {"http://cloud.test/a", "https://cloud.test/a", false},
      {"http://cloud.test/a", "http://evil.test/a", false},
      {"http://cloud.test/a", "ftp://cloud.test/a", false},
      {"http://cloud.test/a", "file:///etc/passwd", false},
      {"http://cloud.test/a", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin_redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(CloudEndpoints, TableRowsAndPathFilling) {
  EXPECT_EQ(kCloudEndpoints.size(), 18u);
  std::size_t signed_rows = 0;
  for (std::size_t i = 0; i < kCloudEndpoints.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kCloudEndpoints[i].id), i + 1);
    signed_rows += kCloudEndpoints[i].is_signed;
  }
  EXPECT_EQ(signed_rows, 16u);
  const auto& status = cloud_endpoint(CloudEndpointId::JobDeviceStatus);
  EXPECT_EQ(status.method, "POST");
  EXPECT_EQ(fill_path_template(status.path_template, {"dev-1", "job_2"}), "/api/v1/devices/dev-1/jobs/job_2/device-status");
  EXPECT_EQ(fill_path_template(status.path_template, {"dev 1", "job/2"}),
            "/api/v1/devices/dev%201/jobs/job%2F2/device-status");
  EXPECT_EQ(cloud_endpoint(CloudEndpointId::GatewayTurnSignals).answer, AnswerKind::JsonOrNoneOn204);
  EXPECT_EQ(cloud_endpoint(CloudEndpointId::Telemetry).answer, AnswerKind::Json);
  EXPECT_EQ(cloud_endpoint(CloudEndpointId::GatewayTurnOndrelRunId).method, "PUT");
}

}  // namespace
}  // namespace velk::daemon::cloud
