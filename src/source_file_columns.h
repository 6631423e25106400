// Reads the columns of a file-backed big.matrix from its file instead of
// through its mapping.
//
// A file-backed big.matrix is a shared mapping of its file. Every page read
// through the mapping stays mapped into the process, and counted in its
// resident set, until the mapping goes; the kernel also maps whole
// page-cache folios (up to 2 MB) around each page that faults. A pass over
// a 50 GB file-backed reference would show as 50 GB of resident memory,
// and even dropping pages behind the pass leaves about 2 MB per column
// mapped. Reading the rows with pread(2) into the caller's block instead
// maps nothing, and is faster than faulting the pages in. The values are
// the same: a shared mapping and the file share the page cache, so writes
// through the mapping are seen by pread at once.
//
// It is used only where /proc/self/maps shows each column inside a shared
// mapping of a file on a disk filesystem (or adjacent mappings of it with
// contiguous file offsets), and the file opened by that path is the mapped
// file (same device and inode). Private mappings may differ from their file;
// tmpfs and ramfs (shared-memory big.matrix objects live in /dev/shm) hold
// their pages in memory anyway, so reading them in place is cheaper. Anywhere
// else (in-memory matrices, other systems, a file that was removed or replaced)
// the columns are read through the mapping.
#ifndef ORLIVO_SOURCE_FILE_COLUMNS_H
#define ORLIVO_SOURCE_FILE_COLUMNS_H

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#endif

#include "common.h"
#include "source_disk_reads.h"
#include "source_mapped_files.h"

namespace {

class FileColumns {
 public:
  // `columns[c]` points at row 0 of column c, whose `nrow` rows of
  // `element_size` bytes lie contiguously. `shared_matrix` is bigmemory's
  // flag for shared-memory and file-backed matrices; others are never
  // mapped from files.
  FileColumns(const std::vector<const void*>& columns, u64 nrow,
              u64 element_size, bool shared_matrix)
      : element_size_(element_size), nrow_(nrow) {
#if defined(__linux__)
    if (!shared_matrix || nrow == 0 || columns.empty()) return;
    columns_.reserve(columns.size());
    const bool found = each_mapped_column(columns, nrow, element_size,
                                          [&](const Mapping& m, u64 offset) {
                                            const int fd = open_file(m);
                                            if (fd >= 0)
                                              columns_.push_back({fd, offset});
                                            return fd >= 0;
                                          });
    if (!found) {
      close_all();
      return;
    }
    enabled_ = true;
#else
    (void)columns;
    (void)nrow;
    (void)shared_matrix;
    (void)element_size_;  // read only by the Linux file reads
#endif
  }

  FileColumns(const FileColumns&) = delete;
  FileColumns& operator=(const FileColumns&) = delete;
  ~FileColumns() = default;

  // Whether the columns are read from the file.
  bool enabled() const { return enabled_; }

  // The directory of the (first column's) file, or "" when not enabled().
  std::string directory() const {
    if (!enabled_ || files_.list.empty()) return "";
    const std::string& path = files_.list.front().path;
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
  }

  // Whether large reads go straight to the disk (read_from_disk).
  bool from_disk() const {
#if defined(__linux__)
    return disk_ != nullptr;
#else
    return false;
#endif
  }

  // Turns the kernel's read-ahead off for these reads: for a reader that
  // asks for large pieces itself. A walk reads one stretch per column, and
  // the read-ahead of a file, made for one stream, then reads far more
  // than the next pieces, costing system time and pages (figures in
  // bench/README.md).
  void read_exactly() const {
#if defined(__linux__)
    for (const File& f : files_.list) {
      posix_fadvise(f.fd, 0, 0, POSIX_FADV_RANDOM);
    }
#endif
  }

  // Reads the stretches of kDiskMinPiece bytes or more per column straight
  // from the disk from now on, the next stretch asked for while the last
  // is used (see DiskReads): for a file that the page cache cannot hold.
  // Stays with reads through the page cache where the system or the file's
  // filesystem does not give direct or asynchronous reads.
  void read_from_disk() {
#if defined(__linux__)
    if (!enabled_ || disk_) return;
    for (File& f : files_.list) {
      if (f.direct_fd < 0) f.direct_fd = open_direct(f);
      if (f.direct_fd < 0) return;
    }
    std::vector<int> fds;
    std::vector<u64> offsets;
    for (const Column& col : columns_) {
      for (const File& f : files_.list) {
        if (f.fd == col.fd) fds.push_back(f.direct_fd);
      }
      offsets.push_back(col.offset);
    }
    auto disk = std::make_unique<DiskReads>(std::move(fds), std::move(offsets),
                                            element_size_, nrow_);
    if (disk->valid()) disk_ = std::move(disk);
#endif
  }

  // Elements [start, start + count) of every column as read straight from
  // the disk into one block, column c at the result plus c * ld elements,
  // valid until the next read of other rows; null where they are not read
  // so (see DiskReads::block).
  const void* block(u64 start, u64 count, u64& ld) {
#if defined(__linux__)
    if (!disk_ || count * element_size_ < kDiskMinPiece) return nullptr;
    int err = 0;
    const char* rows = disk_->block(start, count, ld, err);
    // A direct read refused: the reads go through the page cache from now
    // on (see read()).
    if (err != 0) disk_.reset();
    return rows;
#else
    (void)start;
    (void)count;
    (void)ld;
    return nullptr;
#endif
  }

  // Asks the kernel to start reading elements [start, start + count) of
  // every column now, so that reads of many short runs at scattered rows
  // wait for the disk once rather than once each.
  void will_read(u64 start, u64 count) const {
#if defined(__linux__)
    // Pieces read straight from the disk do not go through the page cache.
    if (disk_ && count * element_size_ >= kDiskMinPiece) return;
    for (const Column& col : columns_) {
      posix_fadvise(
          col.fd, static_cast<off_t>(col.offset + start * element_size_),
          static_cast<off_t>(count * element_size_), POSIX_FADV_WILLNEED);
    }
#else
    (void)start;
    (void)count;
#endif
  }

  // Reads elements [start, start + count) of column `c` into `to`. Only
  // when enabled().
  void read(u64 c, u64 start, u64 count, void* to) {
#if defined(__linux__)
    char* at = static_cast<char*>(to);
    const int fd = columns_[c].fd;
    const auto read_cached = [&] {
      return transfer_all(
          [&](u64 done, std::size_t size, off_t at_offset) {
            return pread(fd, at + done, size, at_offset);
          },
          count * element_size_, columns_[c].offset + start * element_size_);
    };
    int err = 0;
    if (disk_ && count * element_size_ >= kDiskMinPiece) {
      err = disk_->read(c, start, count, to);
      // A direct read refused: the reads go through the page cache from
      // now on, and report what they find.
      if (err != 0) {
        disk_.reset();
        err = read_cached();
      }
    } else {
      err = read_cached();
    }
    if (err != 0) {
      Rcpp::stop("Reading the file of a file-backed big.matrix failed: %s",
                 err > 0 ? std::strerror(err) : "the file is too short");
    }
#else
    (void)c;
    (void)start;
    (void)count;
    (void)to;
#endif
  }

 private:
  struct Column {
    int fd;
    u64 offset;  // file offset of row 0
  };
  struct File : MappedFile {
    std::string path;
    int direct_fd;  // opened with O_DIRECT by read_from_disk(), or -1
  };

#if defined(__linux__)
  // A descriptor for the file of mapping `m`, shared by every column in
  // that file; -1 when it is not a shared mapping of a file on disk or the
  // path no longer names the mapped file.
  int open_file(const Mapping& m) {
    for (const File& f : files_.list) {
      if (f.holds(m)) return f.fd;
    }
    if (!on_disk_file(m.path)) return -1;
    // Room first: once the file is open, nothing may throw before the
    // descriptor is in files_, where it will be closed.
    files_.list.reserve(files_.list.size() + 1);
    const int fd = open_mapped_file(m, O_RDONLY);
    if (fd < 0) return -1;
    // Columns are read in order, each in its own stretch of the file.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    files_.list.push_back({{fd, m.inode, m.major, m.minor}, m.path, -1});
    return fd;
  }

  // A descriptor of file `f` for direct reads, or -1 where the path no
  // longer names that file or its filesystem refuses a direct read.
  static int open_direct(const File& f) {
    // Allocated first: nothing may throw while the descriptor is open here.
    AlignedBytes probe = aligned_bytes(kDiskAlign);
    const int fd = open(f.path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<u64>(st.st_ino) != f.inode ||
        major(st.st_dev) != f.major || minor(st.st_dev) != f.minor ||
        pread(fd, probe.get(), kDiskAlign, 0) < 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
#endif

  // The open files. A member that closes them itself, so that they are
  // closed also when the constructor throws after opening some (the
  // destructor of FileColumns does not run then, those of its members do).
  struct OpenFiles {
    OpenFiles() = default;
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;
    ~OpenFiles() { close_all(); }
    void close_all() {
#if defined(__linux__)
      for (const File& f : list) {
        close(f.fd);
        if (f.direct_fd >= 0) close(f.direct_fd);
      }
#endif
      list.clear();
    }
    std::vector<File> list;
  };

  void close_all() {
#if defined(__linux__)
    disk_.reset();
#endif
    files_.close_all();
    columns_.clear();
    enabled_ = false;
  }

  u64 element_size_;
  u64 nrow_ = 0;
  std::vector<Column> columns_;
  OpenFiles files_;
#if defined(__linux__)
  // After files_: destroyed first, it waits for its reads before the
  // descriptors close.
  std::unique_ptr<DiskReads> disk_;
#endif
  bool enabled_ = false;
};

}  // namespace

#endif
