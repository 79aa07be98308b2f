#pragma once
// A terrain file's chunks read on several threads at once and placed into the arrays in file
// order, with the records, values and failure a one-thread read gives.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/parallel.h"
#include "terrain/chunk_text.h"
#include "terrain/record_grammar.h"

namespace surfgen {

// Each worker takes the next chunk and reads it as if a record began at its start (in a file
// of one record per line, always so) into buffers of its own: its guess. Then it places the
// chunk, in chunk order: the chunk before it tells where it starts, and the guess's numbers
// are copied into the arrays. When a record was open there after all (or the chunk's text
// stops at a read error) the chunk is re-read from that state straight into the arrays before
// the next chunk is placed. A guessed failure counts only when the guess held and it falls
// before the last record; the first failure in file order wins, and chunks after it are not
// read. A worker whose chunk cannot be placed yet (the one before is still being read) parks
// it, one at most, for the worker that places the chunk before it, and goes on with the next.
//
// Why 2 x threads parking places suffice: a worker holds at most two unplaced chunks, the one
// it is reading and the one it parked (before it parks a second it waits until its first is
// placed and copied out). Every chunk from the next one to be placed up to the last one taken
// is held so, so they are at most 2 x threads consecutive chunks, and chunk % (2 x threads)
// is a different place for each.
//
// The one mutex guards where placing stands (the next chunk to place, where it starts), the
// end of the read (stopped, streamed, failed, abandoned, the first failure), the parking
// places and every slot's busy flag. A slot's text and guess are written by its owner before
// it takes the mutex to park or place it, and read only by the worker that then places it.
class ChunkOrder {
 public:
  ChunkOrder(const ChunkedFile& file, int threads, const NodeOutput& out);
  // The slots, with their buffers, are kept for the next file's read (see release_buffers).
  ~ChunkOrder();
  ChunkOrder(const ChunkOrder&) = delete;
  ChunkOrder& operator=(const ChunkOrder&) = delete;

  // Gives back the buffers kept from the last read: the reader's memory is touched once for all
  // the terrain files of a run, then returned. With more than one thread they are freed on a
  // worker, beside the phase that follows (the next read waits for it, if it has not ended).
  static void release_buffers(int threads = 1);

  // One worker, t = 0 .. threads - 1, each on a thread of its own. Memory refused throws
  // std::bad_alloc, once the other workers have been told to end.
  void work(int t);

  // Once every worker has ended: how the read ended, error filled when it failed.
  ChunkedRead finish(RecordError& error);

 private:
  // A chunk's records read as if one began at its start, into buffers of its own.
  struct Guess {
    std::unique_ptr<float[]> x, y, z;
    std::size_t capacity = 0;
    RecordCursor end;  // record, and line relative to the chunk (line 1 at its start)
    Stop stop = Stop::complete;
    RecordError error;

    void read(const ChunkText& text, const NodeOutput& out);
    void copy_to(std::int64_t record, const NodeOutput& out) const;
  };

  // A worker's chunk, from taking it until its numbers are copied out.
  struct Slot {
    ChunkText text;
    Guess guess;
    std::uint64_t chunk = 0;
    ChunkText::Load load = ChunkText::Load::ok;
    bool skip = false;  // nothing to read: the read had stopped or was complete when taken
    bool busy = false;  // parked, or placed by another worker and not yet copied out
  };

  // Slots placed at once, each with the record its guess is copied to (-1: nothing to copy).
  using Batch = std::vector<std::pair<Slot*, std::int64_t>>;

  // The slots the last read left (their buffers warm), taken by the next one.
  static std::vector<Slot>& spare();
  static std::unique_ptr<BackgroundWork>& freeing();
  static std::vector<Slot> take_spare(std::size_t count);

  void run(int t);
  bool take(Slot& slot);
  void park(Slot& slot);
  void place_in_order(Slot& slot, std::unique_lock<std::mutex>& lock, Batch& batch);
  std::int64_t settle(Slot& slot, std::unique_lock<std::mutex>& lock);
  void reread(Slot& slot, std::unique_lock<std::mutex>& lock, RecordCursor cur);
  void fail(RecordError error);
  void copy_out(const Slot& own, const Batch& batch);

  const ChunkedFile file_;
  const NodeOutput out_;
  const std::uint64_t chunks_;
  const std::size_t places_;            // 2 x threads
  std::atomic<std::uint64_t> next_{0};  // the next chunk to take
  std::vector<Slot> slots_;             // two per worker: slots_[2t], slots_[2t + 1]

  std::mutex m_;
  std::condition_variable placed_;
  std::uint64_t resolved_ = 0;  // the next chunk to place
  RecordCursor at_;             // where it starts
  bool stopped_ = false;        // a failure or a long line: no later chunk is read
  bool stream_ = false;
  bool failed_ = false;
  bool abandoned_ = false;  // a worker met refused memory: every worker ends
  RecordError first_error_;
  std::vector<Slot*> parked_;  // by chunk % places_
};

}  // namespace surfgen
