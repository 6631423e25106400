// Keeps a pass over a file-backed reference from growing the process's
// resident memory by the reference's size.
//
// A file-backed big.matrix is a shared mapping of its file: every page a
// pass reads stays mapped into the process (and counted in its resident
// set) until the mapping goes, so a pass over a 50 GB file-backed reference
// would show as 50 GB of resident memory and keep every page pinned to
// this process. Once a pass has read a stretch of rows, PageRelease drops
// their pages from the process's page tables with madvise(MADV_DONTNEED).
// On a shared mapping this loses nothing: the data stays in the file (in
// the page cache while memory allows) and is mapped in again when read
// again. On a private mapping it would discard the data, so it is done
// only where /proc/self/maps shows every column inside shared mappings of
// files on disk, and never reaches past those mappings. Anywhere else
// (in-memory and shared-memory matrices, other systems) it does nothing.
#ifndef ORLIVO_SOURCE_PAGE_RELEASE_H
#define ORLIVO_SOURCE_PAGE_RELEASE_H

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#endif

#include <utility>

#include "common.h"

namespace {

#if defined(__linux__)
// One line of /proc/self/maps: [begin, end) and whether its pages may be
// released: a shared mapping of a file on a filesystem that is not held in
// memory. Pages of tmpfs (shared-memory big.matrix objects live in
// /dev/shm) or ramfs stay in memory whether mapped or not, so releasing
// them would only cost page faults.
struct Mapping {
  std::uintptr_t begin;
  std::uintptr_t end;
  bool releasable;
};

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
    char perms[5] = {0};
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &begin, &end,
                    perms, &path_at) < 3) {
      continue;
    }
    const bool shared = perms[3] == 's';
    const std::string path =
        path_at >= 0 && static_cast<std::size_t>(path_at) < line.size()
            ? line.substr(static_cast<std::size_t>(path_at))
            : std::string();
    maps.push_back({begin, end, shared && on_disk_file(path)});
  }
  return maps;
}

// The run of adjacent releasable mappings that holds `at`: [begin, end), or
// an empty range when `at` is not in a releasable mapping.
inline std::pair<std::uintptr_t, std::uintptr_t> releasable_run(
    const std::vector<Mapping>& maps, std::uintptr_t at) {
  auto it = std::upper_bound(
      maps.begin(), maps.end(), at,
      [](std::uintptr_t a, const Mapping& m) { return a < m.end; });
  if (it == maps.end() || it->begin > at || !it->releasable) return {0, 0};
  auto first = it;
  while (first != maps.begin() && std::prev(first)->releasable &&
         std::prev(first)->end == first->begin) {
    --first;
  }
  auto last = it;
  while (std::next(last) != maps.end() && std::next(last)->releasable &&
         std::next(last)->begin == last->end) {
    ++last;
  }
  return {first->begin, last->end};
}
#endif

class PageRelease {
 public:
  // `columns[c]` points at row 0 of column c, whose rows lie contiguously;
  // each element is `element_size` bytes.
  PageRelease(const std::vector<const void*>& columns, u64 nrow,
              u64 element_size, bool shared_matrix)
      : columns_(columns), nrow_(nrow), element_size_(element_size) {
#if defined(__linux__)
    if (!shared_matrix || nrow == 0 || columns.empty()) return;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    page_ = static_cast<std::uintptr_t>(page);
    const std::vector<Mapping> maps = read_mappings();
    runs_.reserve(columns_.size());
    for (const void* column : columns_) {
      const auto run = releasable_run(maps, address(column, 0));
      if (run.first > round_down(address(column, 0)) ||
          run.second < round_up(address(column, nrow_))) {
        return;
      }
      runs_.push_back(run);
    }
    enabled_ = true;
#else
    (void)shared_matrix;
#endif
  }

  // The pass is done with rows [start, start + count). Stretches of rows
  // read in order are released together once they hold kReleaseBytes, and
  // at the end of the pass (the last row).
  void rows_done(u64 start, u64 count) {
    if (!enabled_ || count == 0) return;
    if (pending_count_ > 0 && start != pending_start_ + pending_count_) {
      release();
    }
    if (pending_count_ == 0) pending_start_ = start;
    pending_count_ += count;
    if (pending_count_ * columns_.size() * element_size_ >= kReleaseBytes ||
        pending_start_ + pending_count_ >= nrow_) {
      release();
    }
  }

 private:
  // Large enough that the madvise calls cost nothing next to the reads,
  // small next to any reference worth releasing.
  static constexpr u64 kReleaseBytes = u64{32} << 20;
  // A page fault maps in the pages around the faulting one that are
  // already in the page cache (fault-around, whole large folios), up to a
  // page table's span of 2 MB. Pages around the rows read are mapped in
  // that way, also below rows already released and beyond a column's last
  // row, so every release reaches this far on both sides.
  static constexpr std::uintptr_t kMapAround = std::uintptr_t{2} << 20;

  std::uintptr_t address(const void* column, u64 row) const {
    return reinterpret_cast<std::uintptr_t>(column) + row * element_size_;
  }
  std::uintptr_t round_down(std::uintptr_t a) const { return a & ~(page_ - 1); }
  std::uintptr_t round_up(std::uintptr_t a) const {
    return (a + page_ - 1) & ~(page_ - 1);
  }

  // The pages of the pending rows of every column, widened by kMapAround
  // on both sides within the column's releasable mappings. Pages of rows not
  // yet read are mapped in again when they are.
  void release() {
#if defined(__linux__)
    for (u64 c = 0; c < columns_.size(); ++c) {
      const auto [lo, hi] = runs_[c];
      const std::uintptr_t first = address(columns_[c], pending_start_);
      const std::uintptr_t last =
          address(columns_[c], pending_start_ + pending_count_);
      const std::uintptr_t from =
          first - lo > kMapAround ? round_down(first - kMapAround) : lo;
      const std::uintptr_t to =
          hi - last > kMapAround ? round_up(last + kMapAround) : hi;
      madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
#endif
    pending_count_ = 0;
  }

  std::vector<const void*> columns_;
  // Per column, the run of releasable mappings holding it (page aligned).
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> runs_;
  u64 nrow_;
  u64 element_size_;
  std::uintptr_t page_ = 4096;
  bool enabled_ = false;
  u64 pending_start_ = 0;  // first row done but not yet released
  u64 pending_count_ = 0;  // rows done since pending_start_
};

}  // namespace

#endif
