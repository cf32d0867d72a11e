// Descriptors as the manifest carries them: read from its text, written back, and read from the
// job's in-memory value.
#include "daemon/mcp/mcp_descriptor.h"

#include <gtest/gtest.h>

#include "daemon/mcp/managed_mcp_files.h"

namespace velk::daemon::mcp {
namespace {

namespace json = common::json;

// A one-server manifest around the descriptor text.
std::string manifest_with(std::string_view descriptor) {
  return R"({"managedBy":"velk-cloud","updatedAtUnix":7,"servers":[{"mcpServer":)" + std::string(descriptor) +
         R"(,"managedBy":"velk-cloud","updatedAtUnix":7,"keyPrefix":"","required":false}]})";
}

constexpr std::string_view kAuth = R"("auth":{"type":"bearer","tokenRef":"t"})";

std::string descriptor_with(std::string_view members) {
  return R"({"id":"s","name":"S","endpoint":"https://e",)" + std::string(kAuth) +
         R"(,"capabilities":[],"tools":["a"])" + std::string(members) + "}";
}

struct Case {
  const char* what;
  std::string descriptor;
  // The descriptor written back compactly, or the start of the read error.
  std::string written_or_error;
};

TEST(McpDescriptorThroughManifest, ReadAndWrittenBack) {
  const std::string base = R"({"id":"s","name":"S","endpoint":"https://e","auth":{"type":"bearer","tokenRef":"t"},)"
                           R"("capabilities":[],"tools":["a"],)";
  const Case cases[] = {
      {"no toolDefinitions, no headerName", descriptor_with(""), base + R"("toolDefinitions":[]})"},
      {"snake-case variant dropped", descriptor_with(R"(,"tool_definitions":[{"name":"x","description":"d"}])"),
       base + R"("toolDefinitions":[]})"},
      {"no inputSchema gives the default", descriptor_with(R"(,"toolDefinitions":[{"name":"x","description":"d"}])"),
       base + R"("toolDefinitions":[{"name":"x","description":"d","inputSchema":{"additionalProperties":false,"type":"object"}}]})"},
      {"null schema stays null", descriptor_with(R"(,"toolDefinitions":[{"name":"x","description":"d","inputSchema":null}])"),
       base + R"("toolDefinitions":[{"name":"x","description":"d","inputSchema":null}]})"},
      {"schema keys sorted at every level, last repeat wins",
       descriptor_with(R"(,"toolDefinitions":[{"name":"x","description":"d","inputSchema":)"
                       R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"integer","b":1,"a":2}},)"
                       R"("required":["z"],"type":"object","big":18446744073709551615,"neg":-3,"half":0.5}}])"),
       base + R"("toolDefinitions":[{"name":"x","description":"d","inputSchema":{"big":18446744073709551615,)"
              R"("half":0.5,"neg":-3,"properties":{"a":{"a":2,"b":1,"type":"integer"},"z":{"type":"string"}},)"
              R"("required":["z"],"type":"object"}}]})"},
      {"headerName null left out",
       R"({"id":"s","name":"S","endpoint":"https://e","auth":{"type":"bearer","tokenRef":"t","headerName":null},)"
       R"("capabilities":[],"tools":["a"]})",
       base + R"("toolDefinitions":[]})"},
      {"empty headerName kept",
       R"({"id":"s","name":"S","endpoint":"https://e","auth":{"type":"bearer","tokenRef":"t","headerName":""},)"
       R"("capabilities":[],"tools":["a"]})",
       R"({"id":"s","name":"S","endpoint":"https://e","auth":{"type":"bearer","tokenRef":"t","headerName":""},)"
       R"("capabilities":[],"tools":["a"],"toolDefinitions":[]})"},
      {"unknown members dropped", descriptor_with(R"(,"version":3,"extra":{"x":[1,2]})"),
       base + R"("toolDefinitions":[]})"},
      {"six-element array form", R"(["s","S","https://e",["bearer","t"],[],["a"]])", base + R"("toolDefinitions":[]})"},
      {"array forms of the nested records",
       R"(["s","S","https://e",["bearer","t",null],[],["a"],[["x","d"],["y","e",{"type":"object"}]]])",
       base + R"("toolDefinitions":[{"name":"x","description":"d","inputSchema":{"additionalProperties":false,)"
              R"("type":"object"}},{"name":"y","description":"e","inputSchema":{"type":"object"}}]})"},
      {"five-element array form", R"(["s","S","https://e",["bearer","t"],[]])",
       "invalid length 5, expected struct OndrelMcpServerDescriptor with 7 elements at line 1 column "},
      {"over-long array form", R"(["s","S","https://e",["bearer","t"],[],["a"],[],"x"])", "trailing characters at line 1 column "},
      {"short auth array", R"(["s","S","https://e",["bearer"],[],["a"]])",
       "invalid length 1, expected struct OndrelMcpAuthDescriptor with 3 elements at line 1 column "},
      {"short tool array", descriptor_with(R"(,"toolDefinitions":[["x"]])"),
       "invalid length 1, expected struct OndrelMcpToolDefinition with 3 elements at line 1 column "},
      {"missing auth", R"({"id":"s","name":"S","endpoint":"e","capabilities":[],"tools":[]})", "missing field `auth` at line 1 column "},
      {"missing id and name", R"({"endpoint":"e","auth":{"type":"b","tokenRef":"t"},"capabilities":[],"tools":[]})",
       "missing field `id` at line 1 column "},
      {"missing tokenRef", R"({"id":"s","name":"S","endpoint":"e","auth":{"type":"b"},"capabilities":[],"tools":[]})",
       "missing field `tokenRef` at line 1 column "},
      {"missing description", descriptor_with(R"(,"toolDefinitions":[{"name":"x"}])"),
       "missing field `description` at line 1 column "},
      {"capabilities null", R"({"id":"s","name":"S","endpoint":"e",)" + std::string(kAuth) + R"(,"capabilities":null,"tools":[]})",
       "invalid type: null, expected a sequence at line 1 column "},
      {"type null", R"({"id":"s","name":"S","endpoint":"e","auth":{"type":null,"tokenRef":"t"},"capabilities":[],"tools":[]})",
       "invalid type: null, expected a string at line 1 column "},
      {"descriptor as a string", R"("s")", "invalid type: string \"s\", expected struct OndrelMcpServerDescriptor at line 1 column "},
      {"toolDefinitions null", descriptor_with(R"(,"toolDefinitions":null)"), "invalid type: null, expected a sequence at line 1 column "},
  };
  for (const Case& c : cases) {
    auto manifest = parse_managed_mcp_manifest(manifest_with(c.descriptor));
    if (c.written_or_error.starts_with("{")) {
      ASSERT_TRUE(manifest) << c.what << ": " << manifest.error().detail();
      EXPECT_EQ(json::to_compact(manifest->servers.at(0).mcp_server), c.written_or_error) << c.what;
      // What was written reads back to the same record.
      auto again = parse_managed_mcp_manifest(json::to_pretty(*manifest));
      ASSERT_TRUE(again) << c.what << ": " << again.error().detail();
      EXPECT_EQ(*again, *manifest) << c.what;
    } else {
      ASSERT_FALSE(manifest) << c.what;
      EXPECT_TRUE(manifest.error().detail().starts_with(c.written_or_error)) << c.what << ": " << manifest.error().detail();
    }
  }
}

TEST(McpDescriptorThroughManifest, DefaultSchemaIsWrittenOverFourLines) {
  OndrelMcpServerDescriptor descriptor{.id = "s", .name = "S", .endpoint = "e", .auth = {"bearer", "t", {}},
                                       .capabilities = {}, .tools = {}, .tool_definitions = {{"x", "d"}}};
  EXPECT_EQ(json::to_pretty(descriptor),
            "{\n"
            "  \"id\": \"s\",\n"
            "  \"name\": \"S\",\n"
            "  \"endpoint\": \"e\",\n"
            "  \"auth\": {\n"
            "    \"type\": \"bearer\",\n"
            "    \"tokenRef\": \"t\"\n"
            "  },\n"
            "  \"capabilities\": [],\n"
            "  \"tools\": [],\n"
            "  \"toolDefinitions\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"description\": \"d\",\n"
            "      \"inputSchema\": {\n"
            "        \"additionalProperties\": false,\n"
            "        \"type\": \"object\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(McpDescriptorThroughManifest, RepeatedNameGivesTheDuplicateErrorWithItsPosition) {
  const std::string text = "{\n"
                           "  \"managedBy\": \"velk-cloud\",\n"
                           "  \"updatedAtUnix\": 7,\n"
                           "  \"servers\": [\n"
                           "    {\n"
                           "      \"mcpServer\": {\n"
                           "        \"id\": \"s\",\n"
                           "        \"name\": \"S\",\n"
                           "        \"name\": \"T\",\n";
  auto manifest = parse_managed_mcp_manifest(text);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().detail(), "duplicate field `name` at line 9 column 14");
}

// The job's payload path: members in byte order, no positions; an over-long array counts itself.
TEST(McpDescriptorFromValue, ErrorsCarryNoPositionAndOverLongArraysCountThemselves) {
  const struct {
    const char* what;
    json::Value value;
    const char* error;
  } cases[] = {
      {"over-long", json::Value::array({"s", "S", "e", json::Value::array({"b", "t"}), json::Value::array(),
                                        json::Value::array(), json::Value::array(), 1}),
       "invalid length 8, expected fewer elements in array"},
      {"five elements", json::Value::array({"s", "S", "e", json::Value::array({"b", "t"}), json::Value::array()}),
       "invalid length 5, expected struct OndrelMcpServerDescriptor with 7 elements"},
      // In byte order "auth" comes first, so its fault is found before the missing "id".
      {"byte order", json::Value{{"name", "S"}, {"auth", 3}}, "invalid type: integer `3`, expected struct OndrelMcpAuthDescriptor"},
      {"missing id", json::Value{{"name", "S"}}, "missing field `id`"},
  };
  for (const auto& c : cases) {
    auto read = json::from_value<OndrelMcpServerDescriptor>(c.value);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().text, c.error) << c.what;
  }
  auto ok = json::from_value<OndrelMcpServerDescriptor>(json::Value::array(
      {"s", "S", "e", json::Value::array({"b", "t"}), json::Value::array(), json::Value::array({"a"})}));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->tool_definitions.empty());
  EXPECT_FALSE(ok->auth.header_name);
}

}  // namespace
}  // namespace velk::daemon::mcp
