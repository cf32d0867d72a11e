#pragma once
// Checks that no secret a test planted (access key, device credential, claim token, ...) shows
// up in daemon output. A failure names the secret and where it leaked, never the secret itself.

#include <initializer_list>
#include <source_location>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velk::testing {

struct Secret {
  // Implicit, so plain values read well in a list: {"abc", key}.
  Secret(const char* value) : name("secret"), value(value) {}         // NOLINT
  Secret(std::string value) : name("secret"), value(std::move(value)) {}  // NOLINT
  Secret(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
  std::string name;
  std::string value;
};

// Success, or a failure listing each leaked secret by name with its line number and the line
// with every planted secret masked.
::testing::AssertionResult secrets_absent(std::string_view output, const std::vector<Secret>& secrets);

// Adds a non-fatal failure at the caller's line for each leak.
void assert_no_secrets(std::string_view output, std::initializer_list<Secret> secrets,
                       std::source_location where = std::source_location::current());
void assert_no_secrets(std::string_view output, const std::vector<Secret>& secrets,
                       std::source_location where = std::source_location::current());

}  // namespace velk::testing
