// The files behind big.matrix outputs: reserving their space before a
// search writes, and writing them with pwrite(2).
//
// File-backed and shared-memory big.matrix objects are shared mappings of
// files that bigmemory creates sparse. A store through the mapping into a
// page the filesystem cannot back (a full disk, a full /dev/shm, a file
// cut short by another process) raises SIGBUS and kills R. So the outputs'
// ranges are allocated before the first write, and every write to such a
// file goes through pwrite, whose failure is an error instead of a signal.
#ifndef ORLIVO_RESULT_OUTPUT_FILES_H
#define ORLIVO_RESULT_OUTPUT_FILES_H

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "source_mapped_files.h"

namespace {

// A write to an output's file failed (no space, the file cut short). The R
// side gives it the condition class orlivo_output_error.
class OutputError : public Rcpp::exception {
 public:
  explicit OutputError(const std::string& message)
      : Rcpp::exception(message.c_str(), false) {}
};

// How reserving an output's file went.
struct Reservation {
  enum Status { kDone, kNoFile, kNoSpace, kFailed };
  Status status = kNoFile;
  std::string path;          // the file, when there is one
  u64 needed = 0;            // bytes of the output's range
  u64 available = 0;         // bytes free on the filesystem after a failure
  bool zero_filled = false;  // no fallocate support: zeros written instead
  std::string reason;        // strerror of a kFailed
};

// The columns of one big.matrix output located in the files it maps: for
// each column, the descriptor of its file (opened for writing) and the file
// offset of its row 0. Not enabled for matrices in process memory, or when
// a column lies outside a shared mapping of a file that can be opened.
class OutputFiles {
 public:
  OutputFiles(const std::vector<const void*>& columns, u64 nrow,
              u64 element_size, bool shared_matrix)
      : nrow_(nrow), element_size_(element_size) {
#if defined(__linux__)
    if (!shared_matrix || nrow == 0 || columns.empty()) return;
    columns_.reserve(columns.size());
    const bool found = each_mapped_column(
        columns, nrow, element_size, [&](const Mapping& m, u64 offset) {
          const int file = open_file(m);
          if (file >= 0) {
            columns_.push_back({static_cast<std::size_t>(file), offset});
          }
          return file >= 0;
        });
    if (!found) columns_.clear();  // the files stay open until destruction
#else
    (void)columns;
    (void)shared_matrix;
#endif
  }

  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  ~OutputFiles() {
#if defined(__linux__)
    for (const File& f : files_) close(f.fd);
#endif
  }

  bool enabled() const { return !columns_.empty(); }

  // The first file's path, for messages.
  const std::string& path() const { return files_.front().path; }

  // Allocates every column's bytes in its file, keeping what they hold.
  // Where the filesystem cannot allocate ahead, a `created` output (whose
  // contents are all zero) gets zeros written over its range instead; the
  // caller's outputs are left as they are.
  Reservation reserve(bool created) const {
    Reservation r;
    if (!enabled()) return r;
    r.path = path();
    r.needed = nrow_ * element_size_ * columns_.size();
#if defined(__linux__)
    for (const Range& range : merged_ranges()) {
      int err = allocate(range);
      if (err == EOPNOTSUPP || err == ENOSYS) {
        if (!created) continue;
        r.zero_filled = true;
        err = zero_fill(range);
      }
      if (err == 0) continue;
      r.path = files_[range.file].path;
      struct statvfs fs;
      if (fstatvfs(range.fd, &fs) == 0) {
        r.available = static_cast<u64>(fs.f_bavail) * fs.f_frsize;
      }
      if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        r.status = Reservation::kNoSpace;
      } else {
        r.status = Reservation::kFailed;
        r.reason = std::strerror(err);
      }
      return r;
    }
#endif
    r.status = Reservation::kDone;
    return r;
  }

  // Writes `count` elements from `values` into column `c` from row `row` on.
  // Fails when the file no longer holds the column (cut short since the
  // search started) or the write fails.
  void write(u64 c, u64 row, const void* values, u64 count,
             const char* name) const {
#if defined(__linux__)
    const Column& col = columns_[c];
    const File& file = files_[col.file];
    const u64 offset = col.offset + row * element_size_;
    const u64 left = count * element_size_;
    struct stat st;
    if (fstat(file.fd, &st) == 0 &&
        static_cast<u64>(st.st_size) < offset + left) {
      throw OutputError(std::string("The file ") + file.path + " of `" + name +
                        "` was cut short to " + std::to_string(st.st_size) +
                        " bytes during the search");
    }
    const char* at = static_cast<const char*>(values);
    const int err = transfer_all(
        [&](u64 done, std::size_t size, off_t at_offset) {
          return pwrite(file.fd, at + done, size, at_offset);
        },
        left, offset);
    if (err != 0) {
      throw OutputError(
          std::string("Writing `") + name + "` into " + file.path +
          " failed: " + (err > 0 ? std::strerror(err) : "nothing written"));
    }
#else
    (void)c;
    (void)row;
    (void)values;
    (void)count;
    (void)name;
#endif
  }

 private:
  struct Column {
    std::size_t file;  // index into files_
    u64 offset;        // file offset of row 0
  };
  struct File : MappedFile {
    std::string path;
  };
  struct Range {
    std::size_t file;
    int fd;
    u64 begin;
    u64 end;
  };

#if defined(__linux__)
  // The index in files_ of the file of mapping `m`, opened once for all
  // the columns in it; -1 when the path no longer names the mapped file.
  int open_file(const Mapping& m) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].holds(m)) return static_cast<int>(i);
    }
    // Room first: once the file is open, nothing may throw before its
    // descriptor is in files_, where the destructor closes it.
    files_.reserve(files_.size() + 1);
    std::string path = m.path;
    const int fd = open_mapped_file(m, O_RDWR);
    if (fd < 0) return -1;
    files_.push_back({{fd, m.inode, m.major, m.minor}, std::move(path)});
    return static_cast<int>(files_.size() - 1);
  }

  // The columns' byte ranges, adjacent ones of a file joined, so that a
  // contiguous matrix is reserved in one call.
  std::vector<Range> merged_ranges() const {
    std::vector<Range> ranges;
    for (const Column& c : columns_) {
      ranges.push_back({c.file, files_[c.file].fd, c.offset,
                        c.offset + nrow_ * element_size_});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
      return a.file != b.file ? a.file < b.file : a.begin < b.begin;
    });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
      if (!merged.empty() && merged.back().file == r.file &&
          merged.back().end >= r.begin) {
        merged.back().end = std::max(merged.back().end, r.end);
      } else {
        merged.push_back(r);
      }
    }
    return merged;
  }

  static int allocate(const Range& r) {
    for (;;) {
      if (fallocate(r.fd, 0, static_cast<off_t>(r.begin),
                    static_cast<off_t>(r.end - r.begin)) == 0) {
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  // Zeros over the range, a MiB at a time.
  static int zero_fill(const Range& r) {
    const std::vector<char> zeros(std::min<u64>(r.end - r.begin, u64{1} << 20));
    u64 offset = r.begin;
    while (offset < r.end) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<u64>(r.end - offset, zeros.size()));
      const ssize_t put =
          pwrite(r.fd, zeros.data(), chunk, static_cast<off_t>(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return put < 0 ? errno : ENOSPC;
      offset += static_cast<u64>(put);
    }
    return 0;
  }
#endif

  u64 nrow_;
  u64 element_size_;
  std::vector<Column> columns_;
  std::vector<File> files_;
};

}  // namespace

#endif
