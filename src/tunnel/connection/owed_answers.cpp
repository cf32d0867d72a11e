#include "tunnel/connection/owed_answers.h"

#include <cstring>
#include <utility>

#include "tunnel/wire/protocol.h"

namespace velk::tunnel {

std::string error_answer_text(std::string_view request_id, const ErrorAnswer& answer) {
  return response_frame_text(request_id, answer.status, {{"content-type", "text/plain"}}, answer.message);
}

namespace {

void put_varint(std::deque<char>& out, std::size_t value) {
  do {
    const auto low = static_cast<unsigned char>(value & 0x7f);
    value >>= 7;
    out.push_back(static_cast<char>(value ? low | 0x80 : low));
  } while (value);
}

std::size_t get_varint(const std::deque<char>& in, std::size_t& at) {
  std::size_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    value |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
}

}  // namespace

void OwedAnswers::push(OutgoingFrame frame) {
  const std::size_t units = frame.owed.units();
  char pointer[sizeof(const ErrorAnswer*)];
  std::memcpy(pointer, &frame.error, sizeof pointer);
  records_.insert(records_.end(), pointer, pointer + sizeof pointer);
  put_varint(records_, units);
  put_varint(records_, frame.text.size());
  records_.insert(records_.end(), frame.text.begin(), frame.text.end());
  ++count_;
  owed_.absorb(std::move(frame.owed));
  room_.absorb(std::move(frame.room));
}

OwedAnswers::Record OwedAnswers::record_at(std::size_t at, std::string& id) const {
  Record record{};
  char pointer[sizeof(const ErrorAnswer*)];
  std::copy_n(records_.begin() + static_cast<std::ptrdiff_t>(at), sizeof pointer, pointer);
  std::memcpy(&record.answer, pointer, sizeof pointer);
  std::size_t next = at + sizeof pointer;
  record.owed = get_varint(records_, next);
  const std::size_t length = get_varint(records_, next);
  const auto begin = records_.begin() + static_cast<std::ptrdiff_t>(next);
  id.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
  record.id = id;
  record.size = next + length - at;
  return record;
}

std::size_t OwedAnswers::write_frames(std::size_t most, std::size_t bytes, MaskKeys& keys, std::string& out) const {
  const std::size_t began = out.size();
  std::size_t written = 0;
  std::string id;
  for (std::size_t at = 0; written < std::min(most, count_) && (written == 0 || out.size() - began < bytes);) {
    const auto key = keys.next();
    if (!key) break;
    const Record record = record_at(at, id);
    std::string text = error_answer_text(record.id, *record.answer);
    const FrameHead head = masked_text_frame_head(text.size(), *key);
    mask_in_place(text.data(), text.size(), *key);
    out.append(reinterpret_cast<const char*>(head.bytes.data()), head.size);
    out.append(text);
    at += record.size;
    ++written;
  }
  return written;
}

void OwedAnswers::settle(std::size_t count) {
  std::size_t at = 0;
  std::size_t units = 0;
  std::string id;
  for (std::size_t i = 0; i < count && i < count_; ++i) {
    const Record record = record_at(at, id);
    at += record.size;
    units += record.owed;
  }
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(at));
  count_ -= std::min(count, count_);
  owed_.shrink_to(owed_.units() - std::min(units, owed_.units()));
  room_.shrink_to(room_.units() - std::min(units, room_.units()));
  if (count_ == 0) {
    // The deque's blocks of a flood go back with it.
    records_.shrink_to_fit();
    owed_ = {};
    room_ = {};
  }
}

}  // namespace velk::tunnel
