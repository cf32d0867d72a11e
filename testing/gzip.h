#pragma once
// gzip for the fakes: answers that a server compresses, and checks of what a client relayed.

#include <string>
#include <string_view>

namespace velk::testing {

std::string gzip_compress(std::string_view data);
// Throws when the data is not one complete gzip stream.
std::string gzip_decompress(std::string_view data);

}  // namespace velk::testing
