// Reads the columns of a file that the page cache cannot hold straight from
// the disk, a stretch of rows of every column at a time, and asks the disk
// for the next stretch as soon as one arrives, so that the disk reads while
// the search multiplies.
//
// Reading through the page cache a file larger than memory costs about as
// much system time per byte as the disk takes to deliver it (every page is
// allocated, filled, copied and reclaimed again; figures in
// bench/README.md), and each page read evicts one that something else
// wanted. Direct reads (O_DIRECT) move the bytes from the disk into this
// buffer, and Linux's asynchronous reads (io_submit) let them run without
// a thread of ours. The values are those of the page cache too: a direct
// read first writes back the pages of its range that were changed through
// a mapping.
#ifndef ORLIVO_SOURCE_DISK_READS_H
#define ORLIVO_SOURCE_DISK_READS_H

#if defined(__linux__)
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common.h"

// The stretches read straight from the disk in this process
// (routines.cpp), which the tests read to see that a search took this
// path.
std::uint64_t& disk_stretches_read();

namespace {

// Offsets, lengths and buffer addresses of direct reads are multiples of
// this: the largest logical block size of disks in use.
constexpr u64 kDiskAlign = 4096;

// The smallest piece of a column read straight from the disk: below it,
// the aligned reads would read too much around it.
constexpr u64 kDiskMinPiece = u64{64} << 10;

// Memory aligned for direct reads, freed by RAII.
struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<char, AlignedFree>;

inline AlignedBytes aligned_bytes(u64 bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kDiskAlign, static_cast<std::size_t>(bytes)) != 0) {
    throw std::bad_alloc();
  }
  return AlignedBytes(static_cast<char*>(p));
}

// A context of Linux asynchronous I/O, destroyed by RAII: destroying it
// waits for the reads still in flight, so it must go before their buffers.
class AioContext {
 public:
  explicit AioContext(unsigned int events) {
    if (syscall(SYS_io_setup, events, &id_) != 0) id_ = 0;
  }
  AioContext(const AioContext&) = delete;
  AioContext& operator=(const AioContext&) = delete;
  ~AioContext() {
    if (id_ != 0) syscall(SYS_io_destroy, id_);
  }
  bool valid() const { return id_ != 0; }

  // Submits every request; returns 0 or the errno of the failure.
  int submit(std::vector<iocb*>& requests) {
    std::size_t done = 0;
    while (done < requests.size()) {
      const long n =
          syscall(SYS_io_submit, id_, static_cast<long>(requests.size() - done),
                  requests.data() + done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Waits for `n` completions into `events`; returns 0 or an errno.
  int wait(std::vector<io_event>& events, long n) {
    events.resize(static_cast<std::size_t>(n));
    long got = 0;
    while (got < n) {
      const long r = syscall(SYS_io_getevents, id_, n - got, n - got,
                             events.data() + got, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      got += r;
    }
    return 0;
  }

 private:
  aio_context_t id_ = 0;
};

class DiskReads {
 public:
  // fds[c]: a descriptor opened with O_DIRECT on column c's file (shared
  // between columns of one file); offsets[c]: the file offset of its row
  // 0. Each column holds `nrow` elements of `element_size` bytes.
  DiskReads(std::vector<int> fds, std::vector<u64> offsets, u64 element_size,
            u64 nrow)
      : fds_(std::move(fds)),
        offsets_(std::move(offsets)),
        element_size_(element_size),
        nrow_(nrow),
        aio_(static_cast<unsigned int>(fds_.size())) {
    // Columns one stride apart in the file (or each at the same offset of
    // its own file) can be read into one block with one leading dimension.
    const u64 p = offsets_.size();
    const u64 stride = p > 1 ? offsets_[1] - offsets_[0] : 0;
    uniform_ = stride % element_size_ == 0;
    for (u64 c = 1; c < p; ++c) {
      uniform_ = uniform_ && offsets_[c] - offsets_[c - 1] == stride;
    }
    stride_ = stride;
  }

  DiskReads(const DiskReads&) = delete;
  DiskReads& operator=(const DiskReads&) = delete;

  // Whether the system gives asynchronous reads.
  bool valid() const { return aio_.valid(); }

  // Copies elements [start, start + count) of column `c` into `to`: from
  // the stretch read with the other columns, which is read first unless it
  // is the one read last or asked for ahead. Returns 0 or the errno of a
  // failed read (-1: the file is too short).
  int read(u64 c, u64 start, u64 count, void* to) {
    const int err = hold(start, count);
    if (err != 0) return err;
    std::memcpy(to, current_.bytes.get() + current_.at[c],
                count * element_size_);
    return 0;
  }

  // Elements [start, start + count) of every column where they were read,
  // column c at the result plus c * ld elements: valid until the next call
  // of read() or block() for other rows. Null, with `err` 0, where the
  // columns do not lie one stride apart in their files; `err` is else 0 or
  // as for read().
  const char* block(u64 start, u64 count, u64& ld, int& err) {
    err = 0;
    if (!uniform_) return nullptr;
    err = hold(start, count);
    if (err != 0) return nullptr;
    ld = current_.ld;
    return current_.bytes.get() + current_.at[0];
  }

 private:
  // Rows of every column read into one buffer, column c's elements from
  // byte at[c] on; at[c] = at[0] + c * ld elements where the columns are
  // uniform.
  struct Stretch {
    AlignedBytes bytes;
    u64 capacity = 0;
    std::vector<u64> at;
    u64 ld = 0;  // elements
    u64 start = 0;
    u64 count = 0;  // 0: holds nothing
  };

  static u64 aligned_down(u64 x) { return x - x % kDiskAlign; }
  static u64 aligned_up(u64 x) { return aligned_down(x + kDiskAlign - 1); }

  int hold(u64 start, u64 count) {
    if (current_.start == start && current_.count == count) return 0;
    return stage(start, count);
  }

  // Makes `current_` hold rows [start, start + count), then asks for the
  // stretch after it (the first again after the last: a search reads the
  // reference once per query block).
  int stage(u64 start, u64 count) {
    const bool ahead =
        in_flight_ && spare_.start == start && pending_count_ == count;
    if (in_flight_) {
      const int err = finish(spare_);
      if (err != 0) return err;
    }
    if (!ahead) {
      int err = begin(spare_, start, count);
      if (err == 0) err = finish(spare_);
      if (err != 0) return err;
    }
    std::swap(current_, spare_);
    const u64 next = start + count < nrow_ ? start + count : 0;
    const u64 next_count = std::min(count, nrow_ - next);
    if (next != start) return begin(spare_, next, next_count);
    return 0;
  }

  // Where each column's rows go in `s`. A direct read fills whole aligned
  // blocks of the file around the rows, into an aligned address; with
  // uniform columns the leading dimension keeps every column's address
  // aligned alike (ld elements = the file stride modulo the alignment),
  // and leaves room between columns for the blocks around them.
  void lay_out(Stretch& s, u64 start, u64 count) {
    const u64 p = fds_.size();
    const u64 e = element_size_;
    const u64 first = (offsets_[0] + start * e) % kDiskAlign;
    s.at.resize(p);
    if (uniform_) {
      const u64 step = kDiskAlign / e;  // elements per alignment
      u64 ld = count + 2 * step;
      ld += ((stride_ / e) % step + step - ld % step) % step;
      s.ld = ld;
      for (u64 c = 0; c < p; ++c) s.at[c] = first + c * ld * e;
    } else {
      const u64 slot = aligned_up(count * e) + 2 * kDiskAlign;
      s.ld = 0;
      for (u64 c = 0; c < p; ++c) {
        s.at[c] = c * slot + (offsets_[c] + start * e) % kDiskAlign;
      }
    }
  }

  // Submits the reads of rows [start, start + count) of every column into
  // `s`.
  int begin(Stretch& s, u64 start, u64 count) {
    const u64 p = fds_.size();
    lay_out(s, start, count);
    const u64 needed =
        s.at[p - 1] + aligned_up(count * element_size_) + 2 * kDiskAlign;
    if (s.capacity < needed) {
      s.bytes.reset();
      s.bytes = aligned_bytes(needed);
      s.capacity = needed;
    }
    s.start = start;
    s.count = 0;
    requests_.resize(p);
    pointers_.resize(p);
    for (u64 c = 0; c < p; ++c) {
      const u64 from = offsets_[c] + start * element_size_;
      const u64 to = from + count * element_size_;
      iocb& r = requests_[c];
      std::memset(&r, 0, sizeof r);
      r.aio_data = c;
      r.aio_lio_opcode = IOCB_CMD_PREAD;
      r.aio_fildes = static_cast<std::uint32_t>(fds_[c]);
      r.aio_buf = reinterpret_cast<std::uintptr_t>(s.bytes.get() + s.at[c] -
                                                   from % kDiskAlign);
      r.aio_nbytes = aligned_up(to) - aligned_down(from);
      r.aio_offset = static_cast<std::int64_t>(aligned_down(from));
      pointers_[c] = &r;
    }
    const int err = aio_.submit(pointers_);
    // Requests submitted before a failure are waited for when the context
    // goes.
    if (err != 0) return err;
    in_flight_ = true;
    pending_count_ = count;
    ++disk_stretches_read();
    return 0;
  }

  // Waits for the reads into `s`; checks that each delivered its rows.
  int finish(Stretch& s) {
    in_flight_ = false;
    const int err = aio_.wait(events_, static_cast<long>(fds_.size()));
    if (err != 0) return err;
    for (const io_event& e : events_) {
      const u64 c = e.data;
      const u64 from = offsets_[c] + s.start * element_size_;
      const u64 needed =
          from + pending_count_ * element_size_ - aligned_down(from);
      if (e.res < 0) return static_cast<int>(-e.res);
      if (static_cast<u64>(e.res) < needed) return -1;
    }
    s.count = pending_count_;
    return 0;
  }

  std::vector<int> fds_;
  std::vector<u64> offsets_;
  u64 element_size_;
  u64 nrow_;
  bool uniform_ = false;
  u64 stride_ = 0;  // bytes between columns in their files, where uniform
  // Buffers before the context: members are destroyed in reverse order,
  // so the context waits for reads in flight before their buffers go.
  Stretch current_;
  Stretch spare_;
  std::vector<iocb> requests_;
  std::vector<iocb*> pointers_;
  std::vector<io_event> events_;
  bool in_flight_ = false;
  u64 pending_count_ = 0;
  AioContext aio_;
};

}  // namespace

#endif

#endif
