#include "tunnel/forwarding/local_url.h"

#include <gtest/gtest.h>

namespace velk::tunnel {
namespace {

struct LocalUrlCase {
  const char* path;
  const char* query;
  const char* url;  // after "http://127.0.0.1:8080"
};

TEST(LocalUrl, PathAndQueryAsTheUrlSettersMakeThem) {
  const LocalUrlCase cases[] = {
      {"", "", "/"},
      {"api/items", "", "/api/items"},
      {"/a/../b", "", "/b"},
      {"/a b", "", "/a%20b"},
      {"/a?b", "", "/a%3Fb"},
      {"/a#b", "", "/a%23b"},
      {"/a/..", "", "/"},
      {"/a/./b/.", "", "/a/b/"},
      {"/a/%2e%2E/b/%2e", "", "/b/"},
      {"/a/.%2e/b", "", "/b"},
      {"/../../x", "", "/x"},
      {"/a\\b\\..\\c", "", "/a/c"},
      {"/a/../b c", "??x=1", "/b%20c?x=1"},
      {"/\"<>`{}^|", "", "/%22%3C%3E%60%7B%7D%5E|"},
      {"/caf\xc3\xa9", "", "/caf%C3%A9"},
      {"/%41%zz", "", "/%41%zz"},
      {"/t\tab\nx", "", "/tabx"},
      {"//x", "", "//x"},
      {"/", "?x=1", "/?x=1"},
      {"/", "x=1", "/?x=1"},
      {"/", "??x", "/?x"},
      {"/", "?", "/?"},
      {"/", "a b&c='d'#e<\"\xc3\xa9\">", "/?a%20b&c=%27d%27%23e%3C%22%C3%A9%22%3E"},
      {"/", "q=?/?&r", "/?q=?/?&r"},
  };
  for (const auto& c : cases) {
    auto url = build_local_url(8080, c.path, c.query);
    ASSERT_TRUE(url) << c.path;
    EXPECT_EQ(*url, std::string("http://127.0.0.1:8080") + c.url) << "path " << c.path << " query " << c.query;
  }
}

}  // namespace
}  // namespace velk::tunnel
