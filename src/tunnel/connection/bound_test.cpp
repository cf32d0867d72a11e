// What a tunnel's request bound counts: each request held at its fixed cost and its texts, and
// each frame owed to the broker until it is written; past the bound requests are refused.
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/forwarding/request_forwarding.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using Json = nlohmann::json;
using RawHttpPeer = velk::testing::RawHttpPeer;
using namespace std::chrono_literals;

TunnelRequestEnvelope get_request(std::string id, std::string path = "/", std::string method = "GET") {
  TunnelRequestEnvelope request;
  request.type = std::string(kRequestType);
  request.request_id = std::move(id);
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// A tunnel's client whose answers are handed on and kept, as frames the broker does not take.
class HeldCostTest : public ::testing::Test {
 protected:
  explicit HeldCostTest(std::size_t request_bytes = 48 * 1024) {
    ForwardingLimits limits;
    limits.request_bytes = request_bytes;
    client = build_http_client(context, limits);
  }

  void proxy(TunnelRequestEnvelope request, std::uint16_t port = 1) {
    proxy_request_to_local_app(client, port, std::move(request),
                               [this](OutgoingFrame frame) { owed.push_back(std::move(frame)); });
  }

  // Runs the client's context until `ready` holds; false after 20 s.
  template <class Ready>
  bool run_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context.run_one_for(20ms);
    }
    return true;
  }

  static bool refused(const OutgoingFrame& frame) {
    const auto json = Json::parse(frame.error ? error_answer_text(frame.text, *frame.error) : frame.text);
    return json["statusCode"] == 503 &&
           daemon::foundation::base64_decode(json.value("bodyBase64", "")) == "velk tunnel: tunnel busy";
  }

  boost::asio::io_context context;
  std::shared_ptr<ForwardingClient> client;
  std::vector<OutgoingFrame> owed;
};

// The request id, method and path count in the bound like the rest of the request, on top of the
// request's fixed cost: beside a held request, one whose id, method or path alone would pass the
// bound is refused. Its refusal is owed at its own cost (its record and its id), and a bound that
// owed frames pass is not within until they are written.
TEST_F(HeldCostTest, TheIdMethodAndPathOfARequestCountInTheBound) {
  const std::string long_part(46'000, 'A');
  struct Case {
    const char* name;
    TunnelRequestEnvelope request;
  };
  const Case cases[] = {
      {"id", get_request(long_part)},
      {"method", get_request("m", "/", long_part)},
      {"path", get_request("p", "/" + long_part)},
  };
  const std::size_t first_cost = kHeldRequestCost + std::string("first").size() + 3 + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owed.clear();
    client = build_http_client(context, client->limits());
    proxy(get_request("first"));
    ASSERT_TRUE(owed.empty());
    EXPECT_EQ(client->request_bound_held(), first_cost);

    proxy(c.request);
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_TRUE(refused(owed[0])) << owed[0].text.substr(0, 200);
    const std::size_t held = first_cost + kOwedErrorCost + owed[0].text.size();
    EXPECT_EQ(client->request_bound_held(), held);
    bool ready = false;
    EXPECT_EQ(client->within_request_bound([&] { ready = true; }), held <= client->limits().request_bytes);
    owed.clear();  // written
    EXPECT_EQ(client->request_bound_held(), first_cost);
    EXPECT_EQ(ready, held > client->limits().request_bytes);
  }
}

// Each header name and each of its values count at their fixed costs on top of their bytes (a
// name once per value, as the local request keeps it): empty values and names are what a flood
// of small headers is made of, and they cost the daemon far more than their bytes.
TEST_F(HeldCostTest, EachHeaderNameAndValueCountsAtItsCost) {
  struct Case {
    const char* name;
    RequestHeaders headers;
    std::size_t cost;  // on top of the request's own
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"a name without values", {{"x-a", {}}}, kHeaderNameCost},
      {"one empty value", {{"x-a", {""}}}, kHeaderNameCost + kHeaderValueCost + 3},
      {"three empty values", {{"x-a", {"", "", ""}}}, kHeaderNameCost + 3 * (kHeaderValueCost + 3)},
      {"two names", {{"x-a", {"v"}}, {"x-bb", {""}}}, 2 * kHeaderNameCost + 2 * kHeaderValueCost + 4 + 4},
  };
  const std::size_t own = kHeldRequestCost + std::string("h").size() + 3 + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = build_http_client(context, client->limits());
    auto request = get_request("h");
    request.headers = c.headers;
    proxy(std::move(request));
    ASSERT_TRUE(owed.empty());
    EXPECT_EQ(client->request_bound_held(), own + c.cost);
  }
}

// A flood of small requests: as many are held as their counted cost lets into the bound, every
// further one is refused and owed, and once the owed refusals pass the bound it is within again
// only after they are written.
TEST_F(HeldCostTest, AFloodOfSmallRequestsIsRefusedPastTheBoundAtItsCountedCost) {
  const std::size_t capacity = client->limits().request_bytes;
  const std::size_t cost = kHeldRequestCost + std::string("r0000").size() + 3 + std::string("/index.html").size();
  const std::size_t admitted = capacity / cost;
  std::size_t owed_cost = 0;
  bool ready = false;
  for (int i = 0; i < 9000; ++i) {
    proxy(get_request("r" + std::to_string(10000 + i).substr(1), "/index.html"));
    if (i >= static_cast<int>(admitted)) {
      ASSERT_EQ(owed.size(), i + 1 - admitted);
      ASSERT_TRUE(refused(owed.back()));
      owed_cost += kOwedErrorCost + owed.back().text.size();
    }
    ASSERT_EQ(client->request_bound_held(), std::min<std::size_t>(i + 1, admitted) * cost + owed_cost);
    if (client->request_bound_held() > capacity) {
      EXPECT_FALSE(client->within_request_bound([&] { ready = true; }));
      break;
    }
  }
  EXPECT_EQ(owed.size(), 1u + (capacity - admitted * cost) / (kOwedErrorCost + owed.back().text.size()));
  owed.erase(owed.begin());
  EXPECT_EQ(ready, client->request_bound_held() <= capacity);
  owed.clear();
  EXPECT_TRUE(ready);
  EXPECT_EQ(client->request_bound_held(), admitted * cost);
}

// An answer is owed from the moment it is made until it is written: its fixed cost and its
// request id (the answer room holds its head and body), however long the id.
TEST_F(HeldCostTest, AnAnswerIsOwedWithItsIdUntilWritten) {
  RawHttpPeer peer;
  const std::string id(20'000, 'i');
  proxy(get_request(id, "/page"), peer.port());
  ASSERT_TRUE(run_until([&] { return !owed.empty(); }));
  if (owed[0].finish) owed[0].finish(owed[0].text);
  ASSERT_EQ(Json::parse(owed[0].text)["statusCode"], 200);
  // The exchange's end gives the request's own cost back on its way out.
  ASSERT_TRUE(run_until([&] { return client->request_bound_held() == kOwedFrameCost + id.size(); }))
      << client->request_bound_held();
  owed.clear();
  EXPECT_EQ(client->request_bound_held(), 0u);
}

}  // namespace
}  // namespace velk::tunnel
