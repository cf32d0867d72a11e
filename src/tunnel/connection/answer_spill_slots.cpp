// The answers' spill files: each tunnel's few slots, a file lent to one answer at a time and emptied
// after it, and what comes back from the blocking threads that make, write, read and empty them.
#include <cerrno>
#include <cstring>

#include "tunnel/connection/answer_stream.h"

namespace velk::tunnel {

// The connection's own names: Asio, Beast and the log.
using namespace connection_parts;

bool TunnelConnection::give_stream_file(Stream& stream, std::size_t bytes) {
  if (!take_spill_room(bytes)) {
    log_event(log::Level::Debug, "answers' files hold all the process allows; an answer streams as its broker takes it",
              {{"application_id", config_.application_id}, {"held", std::to_string(spill_room_held())}});
    return false;
  }
  stream.process_spill_ += bytes;
  if (stream.slot_ >= 0) return true;
  const int slot = free_spill_slot();
  // stream_room_with_file told a file room only with a free one.
  if (slot < 0) {
    stream.give_process_spill(bytes);
    return false;
  }
  spill_slots_[static_cast<std::size_t>(slot)].lent = true;
  stream.slot_ = slot;
  return true;
}

StreamRoom TunnelConnection::stream_room_with_file(const Stream& stream) {
  const StreamRoom room = stream_room_now(stream);
  if (!room.to_file || stream.slot_ >= 0 || free_spill_slot() >= 0) return room;
  const auto making = [](const SpillSlot& slot) { return slot.making; };
  const auto empty = [](const SpillSlot& slot) { return !slot.file && !slot.making; };
  const auto slot = std::find_if(spill_slots_.begin(), spill_slots_.end(), empty);
  if (slot == spill_slots_.end() || std::any_of(spill_slots_.begin(), spill_slots_.end(), making)) return {};
  slot->making = true;
  const auto at = static_cast<std::size_t>(slot - spill_slots_.begin());
  spill_step(
      [folder = config_.answer_spill_folder] {
        auto file = SpillFile::make(folder, 0);
        if (!file) return std::pair(std::shared_ptr<SpillFile>(), file.error());
        return std::pair(std::make_shared<SpillFile>(std::move(*file)), 0);
      },
      [at, &runtime = runtime_](TunnelConnection* self, std::pair<std::shared_ptr<SpillFile>, int> made) {
        if (self) return self->spill_file_made(at, std::move(made.first), made.second);
        // The connection went meanwhile: its file is closed where closing may wait.
        if (made.first) runtime.run_blocking([file = std::move(made.first)] {});
      });
  return {};
}

int TunnelConnection::free_spill_slot() const {
  for (std::size_t i = 0; i < spill_slots_.size(); ++i) {
    const SpillSlot& slot = spill_slots_[i];
    if (slot.file && !slot.lent && !slot.busy && !slot.filled) return static_cast<int>(i);
  }
  return -1;
}

void TunnelConnection::spill_file_made(std::size_t at, std::shared_ptr<SpillFile> file, int error) {
  SpillSlot& slot = spill_slots_[at];
  slot.making = false;
  if (error != 0) spill_failed(config_.answer_spill_folder, error, "make a file");
  slot.file = std::move(file);
  // The streams waiting for it take it, or go live as no file can be had.
  wake_streams();
}

void TunnelConnection::give_back_spill_file(Stream& stream) {
  if (stream.slot_ < 0) return;
  const auto at = static_cast<std::size_t>(std::exchange(stream.slot_, -1));
  stream.file_written_ = 0;
  stream.file_read_ = 0;
  spill_slots_[at].lent = false;
  settle_spill_slot(at);
}

void TunnelConnection::settle_spill_slot(std::size_t at) {
  SpillSlot& slot = spill_slots_[at];
  if (!slot.file || slot.lent || slot.busy || !slot.filled) return;
  slot.busy = true;
  spill_step([file = slot.file] { return file->empty(); },
             [at](TunnelConnection* self, int error) {
               if (self) self->spill_file_emptied(at, error);
             });
}

void TunnelConnection::spill_file_emptied(std::size_t at, int error) {
  SpillSlot& slot = spill_slots_[at];
  slot.busy = false;
  if (error != 0) {
    // A file that cannot be emptied serves no more; a new one is made when one is wanted.
    spill_failed(config_.answer_spill_folder, error, "empty a file");
    runtime_.run_blocking(file_queue_, [file = std::move(slot.file)] {});
    slot.file = nullptr;
  }
  slot.filled = false;
  wake_streams();
}

void TunnelConnection::spill_file_written(std::size_t at, const std::weak_ptr<Stream>& weak, std::string text,
                                          int error) {
  spill_slots_[at].busy = false;
  const auto stream = weak.lock();
  if (!stream || stream->over || stream->slot_ != static_cast<int>(at)) {
    buffers_->give(std::move(text));
    return settle_spill_slot(at);
  }
  stream->file_writing_ = false;
  const std::size_t bytes = text.size();
  if (error != 0) {
    // Kept in memory instead (past the window by this read at most), and the answer goes live.
    spill_failed(config_.answer_spill_folder, error, "write");
    stream_window_.read_back(stream->hold_, bytes);
    stream_window_.appended(stream->hold_, bytes, 0);
    stream->give_process_spill(bytes);
    stream->file_written_ -= bytes;
    stream->live_ = true;
    stream->pieces_.push_back({.text = std::move(text)});
  } else {
    if (!stream->pieces_.empty() && stream->pieces_.back().file_bytes > 0) {
      stream->pieces_.back().file_bytes += bytes;
    } else {
      stream->pieces_.push_back({.file_bytes = bytes});
    }
    buffers_->give(std::move(text));
  }
  // It reads on; whole, it may take its turn.
  wake_streams();
  pump_writes();
}

void TunnelConnection::spill_file_read(std::size_t at, const std::weak_ptr<Stream>& weak, std::string fragment,
                                       std::size_t bytes, int error) {
  spill_slots_[at].busy = false;
  const auto stream = weak.lock();
  if (!stream || stream->over || stream != stream_on_wire_ || stream->slot_ != static_cast<int>(at)) {
    // Dropped or cut meanwhile: nothing of it goes.
    buffers_->give(std::move(fragment));
    if (stream) stream->composing_ = false;
    settle_spill_slot(at);
    writing_ = false;
    return pump_writes();
  }
  stream->writing_ = std::move(fragment);
  if (error != 0) {
    log_event(log::Level::Warn, "an answer's spill file could not be read back; failing the tunnel connection",
              {{"application_id", config_.application_id}, {"error", std::strerror(error)}});
    stream->composing_ = false;
    return send_stream_fragment(stream, false);
  }
  stream->read_back(bytes);
  stream_window_.read_back(stream->hold_, bytes);
  go_on_with_stream_fragment(stream);
}

}  // namespace velk::tunnel
