#include "terrain/chunk_order.h"

#include <algorithm>
#include <cstring>

namespace surfgen {

// 3 fields, 2 delimiters and a line end per record at least, so len / 6 + 2 records hold them
// all and the one left open at the end.
void ChunkOrder::Guess::read(const ChunkText& text, const NodeOutput& out) {
  const std::size_t need = static_cast<std::size_t>(text.last() - text.first()) / 6 + 2;
  if (need > capacity) {
    x.reset();
    y.reset();
    z.reset();
    capacity = 0;
    x = reader_buffer<float>(need);
    y = reader_buffer<float>(need);
    z = reader_buffer<float>(need);
    capacity = need;
  }
  end = RecordCursor{};
  error = RecordError{};
  const NodeOutput own{x.get(),     y.get(),    z.get(), static_cast<std::int64_t>(capacity),
                       out.x_shift, out.y_shift};
  stop = read_records(text.first(), text.last(), false, end, own, error);
}

// The fields of the record left open at the end belong to it alone, as the next chunk writes
// the rest of that record; nothing at or past out.count is written.
void ChunkOrder::Guess::copy_to(std::int64_t record, const NodeOutput& out) const {
  const std::int64_t room = out.count - record;
  const std::int64_t whole = std::min(end.record, room);
  const bool open = end.record < room;
  const auto n = static_cast<std::size_t>(whole);
  std::memcpy(out.x + record, x.get(), (n + (open && end.have >= 1)) * sizeof(float));
  std::memcpy(out.y + record, y.get(), (n + (open && end.have >= 2)) * sizeof(float));
  std::memcpy(out.z + record, z.get(), n * sizeof(float));
}

namespace {

std::mutex& spare_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<ChunkOrder::Slot>& ChunkOrder::spare() {
  static std::vector<Slot> slots;
  return slots;
}

std::vector<ChunkOrder::Slot> ChunkOrder::take_spare(std::size_t count) {
  std::vector<Slot> slots;
  std::unique_ptr<BackgroundWork> freed;  // buffers still being given back: waited for here
  {
    std::lock_guard lock(spare_lock());
    slots = std::move(spare());
    freed = std::move(freeing());
  }
  freed.reset();
  slots.resize(count);
  for (Slot& s : slots) {
    s.chunk = 0;
    s.load = ChunkText::Load::ok;
    s.skip = false;
    s.busy = false;
  }
  return slots;
}

ChunkOrder::ChunkOrder(const ChunkedFile& file, int threads, const NodeOutput& out)
    : file_(file),
      out_(out),
      chunks_(file.chunks()),
      places_(2 * static_cast<std::size_t>(threads)),
      slots_(take_spare(places_)),
      parked_(places_, nullptr) {}

ChunkOrder::~ChunkOrder() {
  std::lock_guard lock(spare_lock());
  std::vector<Slot>& kept = spare();
  if (slots_.size() > kept.size()) kept = std::move(slots_);
}

std::unique_ptr<BackgroundWork>& ChunkOrder::freeing() {
  static std::unique_ptr<BackgroundWork> work;
  return work;
}

void ChunkOrder::release_buffers(int threads) {
  auto gone = std::make_shared<std::vector<Slot>>();
  std::unique_ptr<BackgroundWork> earlier;
  {
    std::lock_guard lock(spare_lock());
    gone->swap(spare());
    earlier = std::move(freeing());
    if (threads > 1 && !gone->empty()) {
      freeing() = std::make_unique<BackgroundWork>([gone] { gone->clear(); });
    }
  }
  // Here when on one thread, or when no worker took it: the buffers go with the last owner.
}

void ChunkOrder::work(int t) {
  try {
    run(t);
  } catch (...) {
    {
      std::lock_guard lock(m_);
      abandoned_ = true;
    }
    placed_.notify_all();
    throw;
  }
}

void ChunkOrder::run(int t) {
  Batch batch;
  batch.reserve(places_ + 1);
  int use = 0;
  for (;;) {
    Slot& slot = slots_[static_cast<std::size_t>(2 * t + use)];
    const Slot& other = slots_[static_cast<std::size_t>(2 * t + 1 - use)];
    if (!take(slot)) return;
    std::unique_lock lock(m_);
    placed_.wait(lock, [&] { return abandoned_ || resolved_ == slot.chunk || !other.busy; });
    if (abandoned_) return;
    if (resolved_ != slot.chunk) {
      park(slot);
      use = 1 - use;
      continue;
    }
    place_in_order(slot, lock, batch);
    copy_out(slot, batch);
  }
}

// Takes the next chunk into slot, loads it and guesses its records; false when no chunk is
// left or the read was abandoned.
bool ChunkOrder::take(Slot& slot) {
  const std::uint64_t c = next_.fetch_add(1);
  if (c >= chunks_) return false;
  slot.chunk = c;
  slot.load = ChunkText::Load::ok;
  {
    std::lock_guard lock(m_);
    if (abandoned_) return false;
    slot.skip = stopped_ || (resolved_ == c && at_.record >= out_.count);
  }
  if (slot.skip) return true;
  slot.load = slot.text.load(file_, c);
  if (slot.load == ChunkText::Load::ok) slot.guess.read(slot.text, out_);
  return true;
}

// Leaves slot for the worker that places the chunk before it (m_ held).
void ChunkOrder::park(Slot& slot) {
  slot.busy = true;
  parked_[slot.chunk % places_] = &slot;
}

// Places slot's chunk and every chunk parked right behind it, filling batch with what is to be
// copied out; releases m_ (held by lock) at the end.
void ChunkOrder::place_in_order(Slot& slot, std::unique_lock<std::mutex>& lock, Batch& batch) {
  batch.clear();
  Slot* s = &slot;
  for (;;) {
    const std::int64_t record = settle(*s, lock);
    if (record >= 0 || s != &slot) batch.emplace_back(s, record);
    if (resolved_ >= chunks_) break;
    Slot*& parked = parked_[resolved_ % places_];
    if (parked == nullptr || parked->chunk != resolved_) break;
    s = parked;
    parked = nullptr;
  }
  lock.unlock();
  placed_.notify_all();
}

// Places chunk resolved_ (in slot) where the chunk before it ended and moves on to the next;
// returns the record its guess is copied to, or -1. May release m_ meanwhile, to re-read.
std::int64_t ChunkOrder::settle(Slot& slot, std::unique_lock<std::mutex>& lock) {
  const RecordCursor start = at_;
  std::int64_t copy_at = -1;
  Guess& guess = slot.guess;
  if (stopped_ || slot.skip || start.record >= out_.count) {
    // nothing to read
  } else if (slot.load == ChunkText::Load::long_line) {
    stream_ = stopped_ = true;
  } else if (slot.load == ChunkText::Load::read_error || start.have != 0 || start.comma) {
    reread(slot, lock, start);
  } else if (guess.stop == Stop::failed && start.record + guess.error.record - 1 < out_.count) {
    guess.error.line += start.line - 1;
    guess.error.record += start.record;
    fail(std::move(guess.error));
  } else {
    copy_at = start.record;
    at_.record += guess.end.record;
    at_.have = guess.end.have;
    at_.comma = guess.end.comma;
    at_.line += guess.end.line - 1;
  }
  ++resolved_;
  return copy_at;
}

// Reads slot's chunk from cur, where the chunk before it ended, straight into the arrays. The
// chunks after it wait meanwhile (resolved_ has not moved), so m_ is released for the read.
void ChunkOrder::reread(Slot& slot, std::unique_lock<std::mutex>& lock, RecordCursor cur) {
  lock.unlock();
  RecordError error;
  const Stop stop = read_chunk(slot.text, slot.load, cur, out_, error);
  lock.lock();
  if (stop == Stop::failed) fail(std::move(error));
  at_ = cur;
}

// The first failure in file order (m_ held): no later chunk is read.
void ChunkOrder::fail(RecordError error) {
  stopped_ = failed_ = true;
  first_error_ = std::move(error);
}

// Copies the guesses of the chunks just placed, outside the lock, then gives the parked slots
// among them back to their owners.
void ChunkOrder::copy_out(const Slot& own, const Batch& batch) {
  bool freed = false;
  for (auto [s, record] : batch) {
    if (record >= 0) s->guess.copy_to(record, out_);
    if (s != &own) freed = true;
  }
  if (!freed) return;
  {
    std::lock_guard lock(m_);
    for (auto [s, record] : batch) {
      if (s != &own) s->busy = false;
    }
  }
  placed_.notify_all();
}

ChunkedRead ChunkOrder::finish(RecordError& error) {
  if (stream_) return ChunkedRead::stream;
  if (failed_) {
    error = std::move(first_error_);
    return ChunkedRead::failed;
  }
  if (at_.record < out_.count) {
    error = end_of_file(at_);
    return ChunkedRead::failed;
  }
  return ChunkedRead::done;
}

}  // namespace surfgen
