#include "daemon/foundation/base64.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace velk::daemon::foundation {
namespace {

// The table coder and the constant-time one, which every table of cases below runs through.
struct Coder {
  const char* name;
  std::string (*encode)(std::string_view);
  Result<std::string> (*decode)(std::string_view);
};
const Coder kCoders[] = {{"table", base64_encode, base64_decode},
                         {"constant-time", secret_base64_encode, secret_base64_decode}};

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
  for (const auto& coder : kCoders) {
    for (const auto& [bytes, text] : cases) {
      EXPECT_EQ(coder.encode(bytes), text) << coder.name;
      EXPECT_EQ(base64_encoded_length(bytes.size()), text.size());
      auto decoded = coder.decode(text);
      ASSERT_TRUE(decoded) << coder.name << " " << text << ": " << decoded.error().to_string();
      EXPECT_EQ(*decoded, bytes) << coder.name;
    }
  }
}

TEST(Base64, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "{\"b\":\"";
  base64_encode_append(out, "velk");
  EXPECT_EQ(out, "{\"b\":\"dmVsaw==");
}

// The bytes at the end of the room their text takes, the tightest overlap there is, and farther
// on: the text is the constant-time coder's, at every padding length and on both sides of the
// sizes that blocks of 24 bytes, read 32 at a time, leave over.
TEST(Base64, OverlappingEncodeGivesTheSameText) {
  std::string all;
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i * 7 + i / 256));
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 31u, 32u, 33u, 55u, 56u, 57u, 79u, 80u, 81u, 255u, 256u, 767u,
                           768u}) {
    const std::string bytes = all.substr(0, size);
    const std::size_t length = base64_encoded_length(size);
    for (std::size_t extra : {0u, 1u, 5u}) {
      std::string buffer(length + extra, '.');
      const std::size_t at = length + extra - size;
      bytes.copy(buffer.data() + at, size);
      base64_encode_overlapping(buffer.data(), buffer.data() + at, size);
      EXPECT_EQ(buffer.substr(0, length), secret_base64_encode(bytes)) << size << " " << extra;
      EXPECT_EQ(base64_encode(bytes), secret_base64_encode(bytes)) << size;
    }
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEachPaddingLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const auto& coder : kCoders) {
    for (std::size_t cut = 0; cut < 3; ++cut) {
      const std::string bytes = all.substr(cut);
      EXPECT_EQ(coder.encode(bytes), base64_encode(bytes)) << coder.name;
      auto decoded = coder.decode(base64_encode(bytes));
      ASSERT_TRUE(decoded) << coder.name;
      EXPECT_EQ(*decoded, bytes) << coder.name;
    }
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
  for (const auto& coder : kCoders) {
    for (const char* text : cases) {
      EXPECT_FALSE(coder.decode(text)) << coder.name << " \"" << text << '"';
    }
    EXPECT_FALSE(coder.decode(std::string_view("Zm9v\0\0\0\0", 8))) << coder.name;
    // Bytes above 0x7f are no alphabet characters, wherever they stand.
    for (int byte = 0x80; byte <= 0xff; ++byte) {
      for (std::size_t at = 0; at < 8; ++at) {
        std::string text = "QUJDRA==";
        text[at] = static_cast<char>(byte);
        EXPECT_FALSE(coder.decode(text)) << coder.name << " byte " << byte << " at " << at;
      }
    }
  }
}

// Decoding in place accepts and refuses exactly what the constant-time coder does, the text
// anywhere in its buffer: padding at a 64 KiB boundary is refused as anywhere inside a text.
TEST(Base64, DecodingInPlaceAgreesWithDecoding) {
  std::string big;
  for (int i = 0; i < 200'000; ++i) big.push_back(static_cast<char>(i * 31 + i / 7));
  const std::string big_text = base64_encode(big);
  std::string padded_inside = base64_encode(std::string(48 * 1024 - 1, 'x'));  // 64 KiB of text ending in "="
  padded_inside += base64_encode("tail");
  std::vector<std::string> texts = {"", "QQ==", "QUJD", "Zg", "Zg===", "Zh==", "Zg==Zg==", "Zm 9v", "-_-_",
                                    std::string("QU\xe9" "D", 4), big_text, padded_inside, big_text + "=",
                                    big_text.substr(0, big_text.size() - 1) + "A"};
  for (const auto& text : texts) {
    const auto whole = secret_base64_decode(text);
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

// Long texts are decoded 32 characters at a time where the processor allows it: every byte value
// at every place of a text of three such blocks is accepted or refused as the constant-time coder
// does, in place or not, and every accepted text gives its bytes.
TEST(Base64, EveryByteAtEveryPlaceOfALongTextAgreesWithTheConstantTimeCoder) {
  std::string bytes;
  for (int i = 0; i < 72; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  const std::string text = base64_encode(bytes);  // 96 characters, all 64 values among them
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (int value = 0; value <= 0xff; ++value) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      const auto expected = secret_base64_decode(changed);
      const auto decoded = base64_decode(changed);
      const auto in_place = base64_decode_in_place("  " + changed, 2, changed.size());
      ASSERT_EQ(decoded.has_value(), expected.has_value()) << "byte " << value << " at " << at;
      ASSERT_EQ(in_place.has_value(), expected.has_value()) << "byte " << value << " at " << at;
      if (expected) {
        EXPECT_EQ(*decoded, *expected) << "byte " << value << " at " << at;
        EXPECT_EQ(*in_place, *expected) << "byte " << value << " at " << at;
      }
    }
  }
}

TEST(Base64, FileContentTable) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"QQ==", "A"},        {"QUJD", "ABC"},       {"QQ", std::nullopt},   {"QR==", std::nullopt},
      {"Q Q==", std::nullopt}, {"QQ==AB", std::nullopt}, {" QQ==", std::nullopt}, {"-A==", std::nullopt},
      {"_A==", std::nullopt},  {"QUJ-", std::nullopt},  {"QUJ_", std::nullopt},
  };
  for (const auto& coder : kCoders) {
    for (const auto& [text, bytes] : cases) {
      auto decoded = coder.decode(text);
      EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, bytes) << coder.name << " \"" << text << '"';
    }
  }
}

TEST(Base64, ErrorsAreMessages) {
  for (const auto& coder : kCoders) {
    for (const char* text : {"Zg", "Zh=="}) {
      auto bad = coder.decode(text);
      ASSERT_FALSE(bad) << coder.name;
      EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Message);
      EXPECT_FALSE(bad.error().to_string().empty());
    }
  }
}

// Every text of one or two groups drawn from alphabet characters at the edges of the six-bit
// values, padding, and bytes that are no alphabet: the two coders accept the same texts and give
// the same bytes.
TEST(Base64, TheTwoCodersAgreeOnEveryShortText) {
  const std::string_view pieces = std::string_view("AQgw/+=-_ \n\0\x80\xff", 14);
  std::size_t accepted = 0;
  for (const std::string prefix : {"", "QUJD"}) {
    for (std::size_t n = 0; n < 14 * 14 * 14 * 14; ++n) {
      std::string text = prefix;
      for (std::size_t k = n, i = 0; i < 4; ++i, k /= 14) text.push_back(pieces[k % 14]);
      const auto table = base64_decode(text);
      const auto constant_time = secret_base64_decode(text);
      ASSERT_EQ(table.has_value(), constant_time.has_value()) << text;
      if (table) {
        ++accepted;
        EXPECT_EQ(*table, *constant_time) << text;
        EXPECT_EQ(base64_encode(*table), text);
      }
    }
  }
  EXPECT_GT(accepted, 2u * 6 * 6 * 6 * 6);
}

// Room whose end touches a page the process may not read or write, so that a single byte read or
// written past the end faults.
class GuardedRoom {
 public:
  explicit GuardedRoom(std::size_t most) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (most + page_ - 1) / page_ * page_ + page_;
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;
    base_ = static_cast<char*>(at);
    if (::mprotect(base_ + mapped_ - page_, page_, PROT_NONE) != 0) {
      ::munmap(base_, mapped_);
      base_ = nullptr;
    }
  }
  ~GuardedRoom() {
    if (base_) ::munmap(base_, mapped_);
  }
  GuardedRoom(const GuardedRoom&) = delete;
  GuardedRoom& operator=(const GuardedRoom&) = delete;

  bool ready() const { return base_ != nullptr; }
  // The last `size` bytes before the guard.
  char* last(std::size_t size) const { return base_ + mapped_ - page_ - size; }

 private:
  std::size_t page_ = 0;
  std::size_t mapped_ = 0;
  char* base_ = nullptr;
};

// The vector blocks read and write nothing past their input or output: the bytes, the text and
// the decoded bytes' room each end right before a page that may not be touched, at every length
// around the edges of the blocks (24 bytes to 32 characters, and the rest left to the table
// coders), and give what the constant-time coder gives.
TEST(Base64, TheVectorBlocksTouchNothingPastTheirInputOrOutput) {
  if (!__builtin_cpu_supports("avx2")) {
    GTEST_SKIP() << "this processor has no AVX2: the coders run without their vector blocks here";
  }
  constexpr std::size_t kMost = 240;
  const GuardedRoom bytes_room(kMost);
  const GuardedRoom text_room(base64_encoded_length(kMost));
  const GuardedRoom decoded_room(kMost);
  ASSERT_TRUE(bytes_room.ready() && text_room.ready() && decoded_room.ready());
  for (std::size_t size = 0; size <= kMost; ++size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(i * 89 + size * 7 + 3));
    const std::string expected = secret_base64_encode(bytes);
    char* in = bytes_room.last(size);
    std::memcpy(in, bytes.data(), size);
    char* text = text_room.last(expected.size());
    base64_encode_overlapping(text, in, size);
    ASSERT_EQ(std::string_view(text, expected.size()), expected) << size;
    // The room a text of this length may decode to, padding or not.
    char* out = decoded_room.last(expected.size() / 4 * 3);
    const auto decoded = base64_decode_overlapping(out, text, expected.size());
    ASSERT_TRUE(decoded) << size << ": " << decoded.error().to_string();
    ASSERT_EQ(*decoded, size);
    EXPECT_EQ(std::string_view(out, size), bytes) << size;
  }
}

}  // namespace
}  // namespace velk::daemon::foundation
