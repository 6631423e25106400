// The matches of a streamed radius search between the search and its
// outputs. The search walks the reference once; its matches, and with them
// the per-row counts, are known only at the end, while the outputs must be
// sized (created) or checked (the caller's) from those counts before the
// first cell is written. So the matches wait here: in memory up to a
// budget, the rest in a temporary file, and are copied into the outputs,
// in order, once these are ready.
#ifndef ORLIVO_RESULT_RADIUS_SPOOL_H
#define ORLIVO_RESULT_RADIUS_SPOOL_H

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "result_radius.h"
#include "routine_r_calls.h"
#include "temp_file.h"

namespace {

// The file the matches spill to: a temporary file that exists only as an
// open descriptor (see temp_file.h).
class SpillFile {
 public:
  explicit SpillFile(const std::string& dir) {
    fd_ = orlivo::open_unlinked_temp_file(dir, "orlivo-radius-spill");
    if (fd_ < 0) {
      Rcpp::stop("Cannot create a temporary file for radius matches in %s: %s",
                 dir, std::strerror(errno));
    }
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { close(fd_); }

  // Appends `bytes` bytes; returns their offset in the file.
  u64 append(const void* data, u64 bytes) {
    const u64 at = size_;
    const char* p = static_cast<const char*>(data);
    transfer(bytes, "Writing", ENOSPC, [&](u64 done) {
      return pwrite(fd_, p + done, bytes - done, static_cast<off_t>(at + done));
    });
    size_ += bytes;
    return at;
  }

  void read(u64 offset, void* data, u64 bytes) const {
    char* p = static_cast<char*>(data);
    transfer(bytes, "Reading", EIO, [&](u64 done) {
      return pread(fd_, p + done, bytes - done,
                   static_cast<off_t>(offset + done));
    });
  }

 private:
  // Calls io(bytes done so far), a pwrite or pread of the rest, until all
  // `bytes` have moved; a call that moves nothing fails with `none`.
  template <class Io>
  static void transfer(u64 bytes, const char* what, int none, Io&& io) {
    u64 done = 0;
    while (done < bytes) {
      const ssize_t moved = io(done);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) {
        Rcpp::stop("%s radius matches in their temporary file failed: %s", what,
                   std::strerror(moved < 0 ? errno : none));
      }
      done += static_cast<u64>(moved);
    }
  }

  int fd_ = -1;
  u64 size_ = 0;
};

// The matches and counts of one streamed radius search, as the drivers and
// the workers' chunks hand them over, and their copy into the outputs.
class MatchSpool {
 public:
  virtual ~MatchSpool() = default;

  // The matches of one query row, as gather_radius_blocks hands them over.
  virtual void append(const Match* matches, u64 n, int metric) = 0;
  // The matches of consecutive query rows as a chunk's result holds them:
  // 1-based rows and reported distances (null when none are kept).
  virtual void append_reported(const int* rows, const double* distances,
                               u64 n) = 0;
  // Writes every match, in order, from row 0 of the outputs on.
  virtual void write_to(IntegerCompatibleWriterBase& index,
                        DistanceWriter* distance) = 0;
  // Parts of the matches written to the temporary file so far.
  virtual u64 spills() const = 0;

  u64 n_ref() const { return n_ref_; }
  bool keeps_distances() const { return keep_distances_; }
  std::vector<int>& counts() { return counts_; }

 protected:
  MatchSpool(u64 n_ref, bool keep_distances)
      : n_ref_(n_ref), keep_distances_(keep_distances) {}

 private:
  u64 n_ref_;
  bool keep_distances_;
  std::vector<int> counts_;  // matches per query row, in query order
};

template <class Row>
class MatchSpoolOf final : public MatchSpool {
 public:
  // budget: bytes of matches held in memory; dir: where the temporary file
  // goes, created at the first spill.
  MatchSpoolOf(u64 n_ref, bool keep_distances, u64 budget, std::string dir)
      : MatchSpool(n_ref, keep_distances),
        memory_(keep_distances, std::max<u64>(1, budget / match_bytes())),
        dir_(std::move(dir)) {}

  void append(const Match* matches, u64 n, int metric) override {
    in_parts(n, [&](u64 from, u64 count) {
      memory_.append(matches + from, count, metric);
    });
  }

  void append_reported(const int* rows, const double* distances,
                       u64 n) override {
    in_parts(n, [&](u64 from, u64 count) {
      memory_.append_with(count, [&](u64 m, Row& row, double& distance) {
        row = static_cast<Row>(rows[from + m]);
        if (distances != nullptr) distance = distances[from + m];
      });
    });
  }

  void write_to(IntegerCompatibleWriterBase& index,
                DistanceWriter* distance) override {
    u64 at = 0;
    if (!parts_.empty()) {
      // Read back a bounded piece at a time.
      const u64 piece = std::min<u64>(kReadPiece, largest_part_);
      std::vector<Row> rows(piece);
      std::vector<double> distances(distance != nullptr ? piece : 0);
      for (const Part& part : parts_) {
        for (u64 from = 0; from < part.n; from += piece) {
          const u64 n = std::min(piece, part.n - from);
          file_->read(part.offset + from * sizeof(Row), rows.data(),
                      n * sizeof(Row));
          if (distance != nullptr) {
            file_->read(
                part.offset + part.n * sizeof(Row) + from * sizeof(double),
                distances.data(), n * sizeof(double));
          }
          put(index, distance, at, rows.data(), distances.data(), n);
          at += n;
        }
      }
    }
    memory_.for_each_run([&](const Row* rows, const double* d, u64 n) {
      put(index, distance, at, rows, d, n);
      at += n;
    });
  }

  u64 spills() const override { return parts_.size(); }

 private:
  // Matches read back from the file at a time: 12 MiB at most.
  static constexpr u64 kReadPiece = u64{1} << 20;

  // A spilled part: its matches' rows, then their distances (when kept),
  // from `offset` in the file.
  struct Part {
    u64 offset;
    u64 n;
  };

  u64 match_bytes() const {
    return sizeof(Row) + (keeps_distances() ? sizeof(double) : 0);
  }

  // Calls add(from, count) for consecutive pieces of n matches that fit
  // in memory, spilling what memory holds whenever it is full.
  template <class Add>
  void in_parts(u64 n, Add&& add) {
    u64 from = 0;
    while (from < n) {
      if (memory_.room() == 0) spill();
      const u64 count = std::min(n - from, memory_.room());
      add(from, count);
      from += count;
    }
  }

  void spill() {
    if (!file_) file_ = std::make_unique<SpillFile>(dir_);
    const u64 n = memory_.size();
    u64 offset = 0;
    bool first = true;
    memory_.for_each_run([&](const Row* rows, const double*, u64 count) {
      const u64 at = file_->append(rows, count * sizeof(Row));
      if (first) offset = at;
      first = false;
    });
    if (keeps_distances()) {
      memory_.for_each_run([&](const Row*, const double* d, u64 count) {
        file_->append(d, count * sizeof(double));
      });
    }
    parts_.push_back({offset, n});
    largest_part_ = std::max(largest_part_, n);
    memory_.clear();
  }

  // Writes n matches at output rows at, at + 1, ...; polls for an interrupt
  // between pieces, as copying a large result takes a while.
  void put(IntegerCompatibleWriterBase& index, DistanceWriter* distance, u64 at,
           const Row* rows, const double* distances, u64 n) {
    poll_r_interrupt();
    for (u64 m = 0; m < n; ++m) {
      index.write(at + m, 0, static_cast<u64>(rows[m]));
    }
    if (distance != nullptr) {
      for (u64 m = 0; m < n; ++m) distance->write(at + m, 0, distances[m]);
    }
  }

  MatchChunks<Row> memory_;  // the latest matches
  std::string dir_;
  std::unique_ptr<SpillFile> file_;  // the earlier ones, part after part
  std::vector<Part> parts_;
  u64 largest_part_ = 0;
};

// Rows as R integers where they fit (4 bytes a match), else as doubles.
inline std::unique_ptr<MatchSpool> make_match_spool(u64 n_ref,
                                                    bool keep_distances,
                                                    u64 budget,
                                                    const std::string& dir) {
  if (n_ref <= kIntMax) {
    return std::make_unique<MatchSpoolOf<int>>(n_ref, keep_distances, budget,
                                               dir);
  }
  return std::make_unique<MatchSpoolOf<double>>(n_ref, keep_distances, budget,
                                                dir);
}

}  // namespace

#endif
