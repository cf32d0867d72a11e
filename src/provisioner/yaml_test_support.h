#pragma once
// For the YAML tests: a tree read from a text that must read.

#include <string_view>

#include <gtest/gtest.h>

#include "provisioner/yaml_document.h"

namespace velk::provisioner::test {

inline YamlValue parsed(std::string_view text) {
  auto value = parse_yaml_document(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().to_string());
  return value ? *value : YamlValue();
}

}  // namespace velk::provisioner::test
