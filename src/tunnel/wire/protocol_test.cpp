#include "tunnel/wire/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "daemon/foundation/base64.h"
#include "tunnel/wire/tunnel_error.h"

namespace velk::tunnel {
namespace {

TEST(TunnelFrames, DeviceFramesAreCompactInDeclaredKeyOrder) {
  EXPECT_EQ(frame_text(HandshakeFrame::make("A", "D")), R"({"type":"handshake","applicationId":"A","deviceId":"D"})");
  EXPECT_EQ(ping_frame_text(), R"({"type":"ping"})");
  EXPECT_EQ(pong_frame_text(), R"({"type":"pong"})");
  EXPECT_EQ(frame_text(TunnelResponseEnvelope::error("R", 502, "velk tunnel: invalid HTTP method")),
            R"({"type":"http.response","requestId":"R","statusCode":502,"headers":{"content-type":"text/plain"},)"
            R"("bodyBase64":"dmVsayB0dW5uZWw6IGludmFsaWQgSFRUUCBtZXRob2Q="})");
  // An empty body: headers written as {} and no "bodyBase64" at all.
  EXPECT_EQ(response_frame_text("R", 204, {}, ""), R"({"type":"http.response","requestId":"R","statusCode":204,"headers":{}})");
  EXPECT_EQ(frame_text(TunnelResponseEnvelope::make("R", 204, {}, std::nullopt)),
            R"({"type":"http.response","requestId":"R","statusCode":204,"headers":{}})");
}

TEST(TunnelFrames, BodyWrittenStraightIntoTheFrameMatchesTheRecordWriter) {
  const std::string body("\x00\xff\"\\ text\n\xe2\x82\xac", 12);
  const ResponseHeaders headers{{"content-type", "text/plain; q=\"1\""}, {"x-\xc3\xa9", "a\\b"}};
  EXPECT_EQ(response_frame_text("id \"7\"", 200, headers, body),
            frame_text(TunnelResponseEnvelope::make("id \"7\"", 200, headers, daemon::foundation::base64_encode(body))));
}

// A frame laid out before its body is read, the body put at its place and encoded there, is the
// frame written from the body: every padding length, an empty body, escaped ids and headers.
TEST(TunnelFrames, FrameFinishedInPlaceMatchesTheFrameWrittenFromTheBody) {
  const ResponseHeaders headers{{"content-type", "text/plain; q=\"1\""}, {"x-\xc3\xa9", "a\\b"}};
  for (const std::string& body : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                 std::string("\x00\xff\"\\ text\n\xe2\x82\xac", 12), std::string(70'000, '\xfe')}) {
    ResponseFrameLayout layout;
    std::string text = response_frame_room("id \"7\"\x01", 200, headers, body.size(), layout);
    ASSERT_EQ(layout.body_size, body.size());
    ASSERT_LE(layout.body_at + body.size(), text.size());
    body.copy(text.data() + layout.body_at, body.size());
    finish_response_frame(text, layout);
    EXPECT_EQ(text, response_frame_text("id \"7\"\x01", 200, headers, body)) << body.size();
  }
}

// The body encoded piece by piece as its reads come in, each piece copied in only when read (so
// an encoding that ran ahead of the reads, or wrote over bytes not yet encoded, shows), then
// finished: the same frame, for pieces cut at every remainder of three and of every size.
TEST(TunnelFrames, ABodyEncodedAsItsReadsComeInMakesTheSameFrame) {
  const ResponseHeaders headers{{"content-type", "application/octet-stream"}};
  std::string body(10'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 7);
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {1}, {2}, {3}, {1, 2, 4, 5, 7, 8}, {1000, 1001, 1002, 9999}, {4096, 8192}, {0, 0, 10'000}};
  for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{10}, body.size()}) {
    const std::string_view whole(body.data(), size);
    for (const auto& cut : cuts) {
      ResponseFrameLayout layout;
      std::string text = response_frame_room("r-1", 200, headers, size, layout);
      std::size_t have = 0;
      for (const std::size_t at : cut) {
        const std::size_t upto = std::min(at, size);
        if (upto <= have) continue;
        whole.substr(have, upto - have).copy(text.data() + layout.body_at + have, upto - have);
        have = upto;
        encode_response_body_so_far(text, layout, have);
        ASSERT_EQ(layout.encoded, have / 3 * 3);
      }
      whole.substr(have).copy(text.data() + layout.body_at + have, size - have);
      finish_response_frame(text, layout);
      EXPECT_EQ(text, response_frame_text("r-1", 200, headers, whole)) << size << " cut at " << cut.size();
    }
  }
}

// A buffer of the estimated size holds the whole frame, and a used one is written over, not
// appended to: the body is read into its place without the buffer being moved or grown.
TEST(TunnelFrames, AFrameFitsTheBufferItsEstimateReservesAndOverwritesAUsedOne) {
  const ResponseHeaders headers{{"content-type", "application/octet-stream"}, {"etag", "\"5f-1\""},
                                {"last-modified", "Mon, 14 Dec 2026 10:00:00 GMT"}};
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1'048'576}}) {
    for (const std::string id : {"r", "request-0123456789abcdef"}) {
      std::string buffer;
      buffer.reserve(response_frame_room_estimate(id, headers, size));
      buffer.assign(buffer.capacity() / 2, 'x');
      const char* place = buffer.data();
      const std::size_t room = buffer.capacity();
      ResponseFrameLayout layout;
      response_frame_room(buffer, id, 200, headers, size, layout);
      EXPECT_EQ(buffer.data(), place) << size << " " << id;
      EXPECT_EQ(buffer.capacity(), room) << size << " " << id;
      const std::string body(size, 'q');
      body.copy(buffer.data() + layout.body_at, size);
      finish_response_frame(buffer, layout);
      EXPECT_EQ(buffer, response_frame_text(id, 200, headers, body)) << size << " " << id;
    }
  }
}

struct InboundCase {
  const char* text;
  InboundFrame::Kind kind;
  const char* type;  // for Typed and Request
};

TEST(TunnelFrames, InboundTextsAreClassifiedByTheTwoPassRead) {
  using K = InboundFrame::Kind;
  const InboundCase cases[] = {
      {R"({"type":"ping","extra":[1,{"x":null}]})", K::Typed, "ping"},
      {R"({"Type":"ping"})", K::Unparseable, ""},
      {R"({"type":"PING"})", K::Typed, "PING"},
      {R"({"type":""})", K::Typed, ""},
      {R"({})", K::Unparseable, ""},
      {R"("ping")", K::Unparseable, ""},
      {"7", K::Unparseable, ""},
      {R"(["ping"])", K::Unparseable, ""},
      {R"({"type":"ping"} x)", K::Unparseable, ""},
      {" {\"type\":\"ping\"}\n ", K::Typed, "ping"},
      {R"({"type":"ping","type":"pong"})", K::Unparseable, ""},
      {R"({"type":7})", K::Unparseable, ""},
      {R"({"type":"handshake.ack","publicUrl":"https://x"})", K::Typed, "handshake.ack"},
      {R"({"type":"http.request","requestId":"r","method":"GET","path":"/","query":"","headers":{}})",
       K::MalformedRequest, ""},
      {R"({"type":"http.request","requestId":"r","method":"GET","path":"/","query":"","headers":{},)"
       R"("bodyLength":3000000000})",
       K::MalformedRequest, ""},
      {R"({"type":"http.request","requestId":"r","method":"GET","path":"/","query":"","headers":{"a":"b"},)"
       R"("bodyLength":0})",
       K::MalformedRequest, ""},
      {R"({"type":"http.request","requestId":"r","requestId":"s","method":"GET","path":"/","query":"",)"
       R"("headers":{},"bodyLength":0})",
       K::MalformedRequest, ""},
      {R"({"type":"http.request","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})",
       K::MalformedRequest, ""},
      {R"({"type":"http.request","requestId":"r","method":"GET","path":"","query":"","headers":{},)"
       R"("bodyLength":-1})",
       K::Request, "http.request"},
      {R"({"type":"http.request","requestId":"r","method":"GET","path":"","query":"","headers":{},)"
       R"("bodyBase64":null,"bodyLength":5})",
       K::Request, "http.request"},
  };
  for (const auto& c : cases) {
    const InboundFrame frame = read_inbound_frame(c.text);
    EXPECT_EQ(frame.kind, c.kind) << c.text;
    if (c.kind == K::Typed || c.kind == K::Request) {
      EXPECT_EQ(frame.type, c.type) << c.text;
    }
    if (c.kind == K::Unparseable || c.kind == K::MalformedRequest) {
      EXPECT_FALSE(frame.error.empty()) << c.text;
    }
    if (c.kind == K::Request) {
      EXPECT_FALSE(frame.request->body_base64) << c.text;
    }
  }
}

TEST(TunnelFrames, RequestEnvelopeKeepsTheLaterArrayOfARepeatedHeaderName) {
  const InboundFrame frame = read_inbound_frame(
      R"({"bodyLength":4,"headers":{"a":["1"],"b":["x","y"],"a":["2","3"]},"query":"?q","path":"/p",)"
      R"("method":"get","requestId":"r1","bodyBase64":"dmVsaw==","type":"http.request","unknown":{}})");
  ASSERT_EQ(frame.kind, InboundFrame::Kind::Request) << frame.error;
  const auto& r = *frame.request;
  EXPECT_EQ(r.request_id, "r1");
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.path, "/p");
  EXPECT_EQ(r.query, "?q");
  EXPECT_EQ(r.headers, (RequestHeaders{{"a", {"2", "3"}}, {"b", {"x", "y"}}}));
  EXPECT_EQ(r.body_base64, "dmVsaw==");
  EXPECT_EQ(r.body_length, 4);
}

TEST(TunnelFrames, AcknowledgementReadsFromAnObjectOrAShortArray) {
  EXPECT_EQ(read_handshake_ack(R"({"publicUrl":"https://a.example/","type":"handshake.ack","x":1})")->public_url,
            "https://a.example/");
  EXPECT_EQ(read_handshake_ack(R"(["handshake.ack","https://b.example/"])")->public_url, "https://b.example/");
  ASSERT_TRUE(read_handshake_ack(R"({"type":"handshake.ack","publicUrl":null})"));
  EXPECT_FALSE(read_handshake_ack(R"({"type":"handshake.ack","publicUrl":null})")->public_url);
  EXPECT_FALSE(read_handshake_ack(R"({"publicUrl":"https://a.example/"})"));
  EXPECT_FALSE(read_handshake_ack(R"({"type":"ping"})"));
  EXPECT_FALSE(read_handshake_ack(R"({"type":"handshake.ack","publicUrl":7})"));
}

TEST(TunnelError, DisplayWrapsTheDetailUnchanged) {
  EXPECT_EQ(TunnelError::config(" x\n").to_string(), "tunnel configuration error:  x\n");
  EXPECT_EQ(TunnelError::handshake("D").to_string(), "tunnel handshake failed: D");
  EXPECT_EQ(TunnelError::proxy("").to_string(), "tunnel proxy error: ");
}

}  // namespace
}  // namespace velk::tunnel
