// Where the columns of a big.matrix lie in files: this process's file
// mappings read from /proc/self/maps, the file behind a range of memory,
// and whole reads and writes of a file's bytes. Used to read a reference's
// columns from their file (source_file_columns.h) and to reserve and write
// outputs' files (result_output_files.h).
#ifndef ORLIVO_SOURCE_MAPPED_FILES_H
#define ORLIVO_SOURCE_MAPPED_FILES_H

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#endif

#include "common.h"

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

}  // namespace

#endif
