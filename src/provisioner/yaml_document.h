#pragma once
// A YAML document's text read into a value tree (yaml_value.h) and written back, so that a written
// document reads back as the same tree.

#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "provisioner/yaml_value.h"

namespace velk::provisioner {

// One YAML document; an error is a `Message` with the parser's text. A stream without a document
// is null.
daemon::foundation::Result<YamlValue> parse_yaml_document(std::string_view text);

// Block-style YAML text of the value, ending in a line break; an error is a `Message` with the
// emitter's text.
daemon::foundation::Result<std::string> emit_yaml_document(const YamlValue& value);

}  // namespace velk::provisioner
