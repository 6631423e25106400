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
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#endif

#include "common.h"
#include "source_disk_reads.h"

namespace {

#if defined(__linux__)
// One line of /proc/self/maps.
struct Mapping {
  std::uintptr_t begin;
  std::uintptr_t end;
  u64 offset;  // file offset of `begin`
  unsigned int major;
  unsigned int minor;
  u64 inode;
  bool shared;
  std::string path;
};
#endif

// A file opened for the columns mapped from it, known by its device and
// inode, so that columns of one file share one descriptor.
struct MappedFile {
  int fd;
  u64 inode;
  unsigned int major;
  unsigned int minor;
#if defined(__linux__)
  bool holds(const Mapping& m) const {
    return inode == m.inode && major == m.major && minor == m.minor;
  }
#endif
};

#if defined(__linux__)

inline bool on_disk_file(const std::string& path) {
  constexpr unsigned long kTmpfsMagic = 0x01021994;
  constexpr unsigned long kRamfsMagic = 0x858458f6;
  struct statfs fs;
  if (path.empty() || path[0] != '/' || statfs(path.c_str(), &fs) != 0) {
    return false;
  }
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  return type != kTmpfsMagic && type != kRamfsMagic;
}

// This process's mappings in ascending address order, or none when
// /proc/self/maps cannot be read.
inline std::vector<Mapping> read_mappings() {
  std::vector<Mapping> maps;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    unsigned long long offset = 0;
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned long long inode = 0;
    char perms[5] = {0};
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %llx %x:%x %llu %n", &begin,
                    &end, perms, &offset, &major, &minor, &inode,
                    &path_at) < 7) {
      continue;
    }
    maps.push_back(
        {begin, end, offset, major, minor, inode, perms[3] == 's',
         path_at >= 0 && static_cast<std::size_t>(path_at) < line.size()
             ? line.substr(static_cast<std::size_t>(path_at))
             : std::string()});
  }
  return maps;
}

// Where the bytes [from, to) of this process's memory lie in a file: the
// mapping that holds `from` (whose path names the file) and the file offset
// of `from`. Null when any byte is outside a shared mapping of that file
// with offsets following the addresses.
inline const Mapping* mapped_file_range(const std::vector<Mapping>& maps,
                                        std::uintptr_t from, std::uintptr_t to,
                                        u64& offset) {
  auto it = std::upper_bound(
      maps.begin(), maps.end(), from,
      [](std::uintptr_t a, const Mapping& m) { return a < m.end; });
  if (it == maps.end() || it->begin > from || !it->shared || it->inode == 0) {
    return nullptr;
  }
  const Mapping& first = *it;
  offset = first.offset + (from - first.begin);
  // A range may span mappings split from one (by mprotect or madvise).
  for (auto m = it; m->end < to; ++m) {
    const auto next = std::next(m);
    if (next == maps.end() || next->begin != m->end || !next->shared ||
        next->inode != first.inode || next->major != first.major ||
        next->minor != first.minor ||
        next->offset != m->offset + (m->end - m->begin)) {
      return nullptr;
    }
  }
  return &first;
}

// Finds each column in this process's file mappings: column c has `nrow`
// elements of `element_size` bytes from columns[c] on. Hands take(mapping,
// file offset of row 0) each column in turn, and returns false at the
// first column outside a shared mapping of a file or that take() refuses.
template <class Take>
inline bool each_mapped_column(const std::vector<const void*>& columns,
                               u64 nrow, u64 element_size, Take&& take) {
  const std::vector<Mapping> maps = read_mappings();
  for (const void* column : columns) {
    const auto from = reinterpret_cast<std::uintptr_t>(column);
    u64 offset = 0;
    const Mapping* m =
        mapped_file_range(maps, from, from + nrow * element_size, offset);
    if (m == nullptr || !take(*m, offset)) return false;
  }
  return true;
}

// Opens the file that mapping `m` maps (`flags`: O_RDONLY or O_RDWR), or
// returns -1 when its path no longer names that regular file.
inline int open_mapped_file(const Mapping& m, int flags) {
  const int fd = open(m.path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<u64>(st.st_ino) != m.inode || major(st.st_dev) != m.major ||
      minor(st.st_dev) != m.minor) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves `bytes` bytes at file offset `offset` with io(buffer offset, size,
// file offset), a pread or pwrite, in pieces of at most 1 GiB and again
// after a signal. Returns 0, the errno of a failure, or -1 when a piece
// moved nothing (the file ended).
template <class Io>
inline int transfer_all(Io&& io, u64 bytes, u64 offset) {
  u64 done = 0;
  while (done < bytes) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<u64>(bytes - done, u64{1} << 30));
    const ssize_t moved = io(done, piece, static_cast<off_t>(offset + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return errno;
    if (moved == 0) return -1;
    done += static_cast<u64>(moved);
  }
  return 0;
}
#endif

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
    const int fd = open(f.path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    AlignedBytes probe = aligned_bytes(kDiskAlign);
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
