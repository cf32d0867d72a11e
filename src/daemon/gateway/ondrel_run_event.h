#pragma once
// The events of an agent run's stream. Only a line "data: " followed by a JSON object carries an
// event; its kind is the object's string "event". Every other line is no event: comments,
// "event:" and "id:" lines, blank lines, "data:" without the blank, payloads that are not an
// object, and objects that do not parse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::gateway {

struct OndrelRunEvent {
  std::string kind;  // empty when "event" is missing or not a string
  common::json::Value payload;

  // The member `key` when it is a JSON string.
  std::optional<std::string> text(std::string_view key) const;
  // The string elements of the array `key`, in order; others are dropped.
  std::vector<std::string> texts(std::string_view key) const;
};

std::optional<OndrelRunEvent> parse_ondrel_run_event(std::string_view line);

// The text a "message.delta" event adds to the answer: its "delta" when that is a string that is
// not empty. Every other event adds nothing.
std::optional<std::string> ondrel_run_delta(const OndrelRunEvent& event);

}  // namespace velk::daemon::gateway
