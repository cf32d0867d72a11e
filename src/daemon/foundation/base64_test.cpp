#include "daemon/foundation/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velk::daemon::foundation {
namespace {

TEST(Base64, EncodesWithPaddingInTheStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_encoded_length(bytes.size()), text.size());
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "{\"b\":\"";
  base64_encode_append(out, "velk");
  EXPECT_EQ(out, "{\"b\":\"dmVsaw==");
}

// The bytes at the end of the room their text takes, the tightest overlap there is, and farther
// on: the text is the one base64_encode gives, at every padding length.
TEST(Base64, OverlappingEncodeGivesTheSameText) {
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i * 7 + i / 256));
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 255u, 256u, 767u, 768u}) {
    const std::string bytes = all.substr(0, size);
    const std::size_t length = base64_encoded_length(size);
    for (std::size_t extra : {0u, 1u, 5u}) {
      std::string buffer(length + extra, '.');
      const std::size_t at = length + extra - size;
      bytes.copy(buffer.data() + at, size);
      base64_encode_overlapping(buffer.data(), buffer.data() + at, size);
      EXPECT_EQ(buffer.substr(0, length), base64_encode(bytes)) << size << " " << extra;
    }
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEachPaddingLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  const char* cases[] = {
      "Zg",          // padding left out
      "Zm8",         // padding left out
      "Zg=",         // short padding
      "Zg===",       // extra padding
      "Zm9v=",       // padding after a full group
      "Zh==",        // leftover bits set in the last character
      "Zm9=",        // the same with one pad
      "Zm9v\n",      // line break
      "Zm9v\r\nYg==",
      " Zm9v",       // white space
      "Zm 9v",
      "-_-_",        // URL-safe alphabet
      "Zg==Zg==",    // padding inside the text
      "=",
      "====",
      "Z",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(base64_decode(text)) << '"' << text << '"';
  }
  EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0\0\0\0", 8)));
  // Bytes above 0x7f are no alphabet characters, wherever they stand.
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    for (std::size_t at = 0; at < 4; ++at) {
      std::string text = "QUJD";
      text[at] = static_cast<char>(byte);
      EXPECT_FALSE(base64_decode(text)) << "byte " << byte << " at " << at;
    }
  }
}

// Decoding in place accepts and refuses exactly what base64_decode does, the text anywhere in its
// buffer, across the pieces it is decoded in: padding where one piece ends and the next begins
// is refused as inside a text.
TEST(Base64, DecodingInPlaceAgreesWithDecoding) {
  std::string big;
  for (int i = 0; i < 200'000; ++i) big.push_back(static_cast<char>(i * 31 + i / 7));
  const std::string big_text = base64_encode(big);
  std::string padded_inside = base64_encode(std::string(48 * 1024 - 1, 'x'));  // one piece, ending in "="
  padded_inside += base64_encode("tail");
  std::vector<std::string> texts = {"", "QQ==", "QUJD", "Zg", "Zg===", "Zh==", "Zg==Zg==", "Zm 9v", "-_-_",
                                    std::string("QU\xe9D", 4), big_text, padded_inside, big_text + "=",
                                    big_text.substr(0, big_text.size() - 1) + "A"};
  for (const auto& text : texts) {
    const auto whole = base64_decode(text);
    for (const std::string& around : {std::string(), std::string(" \n")}) {
      auto in_place = base64_decode_in_place(around + text + around, around.size(), text.size());
      ASSERT_EQ(in_place.has_value(), whole.has_value()) << text.substr(0, 40) << " (" << text.size() << ")";
      if (whole) {
        EXPECT_EQ(*in_place, *whole);
      } else {
        EXPECT_EQ(in_place.error().to_string(), whole.error().to_string());
      }
    }
  }
  ASSERT_TRUE(base64_decode_in_place(big_text, 0, big_text.size()));
  EXPECT_EQ(*base64_decode_in_place(big_text, 0, big_text.size()), big);
}

TEST(Base64, FileContentTable) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"QQ==", "A"},        {"QUJD", "ABC"},       {"QQ", std::nullopt},   {"QR==", std::nullopt},
      {"Q Q==", std::nullopt}, {"QQ==AB", std::nullopt}, {" QQ==", std::nullopt}, {"-A==", std::nullopt},
      {"_A==", std::nullopt},  {"QUJ-", std::nullopt},  {"QUJ_", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = base64_decode(text);
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, bytes) << '"' << text << '"';
  }
}

TEST(Base64, ErrorsAreMessages) {
  auto bad = base64_decode("Zg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Message);
  EXPECT_FALSE(bad.error().to_string().empty());
}

}  // namespace
}  // namespace velk::daemon::foundation
