#include "daemon/apps/slug_characters.h"

#include <gtest/gtest.h>

namespace velk::daemon::apps {
namespace {

TEST(SlugCharacters, MapsEveryCharacterNotAnAsciiLetterOrDigitToOneDash) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Kitchen Pi #2", "Kitchen-Pi--2"},
      {"\xc3\x9cn\xc3\xaf" "code", "-n-code"},    // two-byte letters count once each
      {"a\xe2\x80\x94" "z", "a-z"},              // em dash
      {"\xf0\x9f\x98\x80x", "-x"},              // four-byte sequence
      {"i\xcc\x87", "i-"},                      // combining dot above
      {"a\xff" "z", "a-z"},                      // stray byte
      {"\xe2\x80", "--"},                       // cut sequence: each byte on its own
      {"../etc", "---etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_slug_characters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk::daemon::apps
