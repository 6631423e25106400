// The data of a spatial index (engine_spatial_index.h) and the memory that
// holds it: plain types shared by every file of the library.
#ifndef ORLIVO_ENGINE_SPATIAL_INDEX_DATA_H
#define ORLIVO_ENGINE_SPATIAL_INDEX_DATA_H

#include <cstdint>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "temp_file.h"

// The rows and tree of a spatial index, as plain data. Unlike the rest of
// the library these types are named outside the unnamed namespace: an index
// built where a reference is prepared (prepare.cpp) is searched by the
// files of the searches, and only a type defined alike in every file may
// pass between them. What builds and reads it (SpatialIndex) stays private
// to each file.
namespace orlivo {

// The bytes of an index: in memory, or in a temporary file mapped into
// memory, for an index larger than memory can hold. The file is unlinked as
// soon as it is made, so that no exit path leaves it behind, and its room
// is reserved first: a write through a mapping to a full disk would end the
// process.
class SpatialIndexStorage {
 public:
  SpatialIndexStorage() = default;
  SpatialIndexStorage(const SpatialIndexStorage&) = delete;
  SpatialIndexStorage& operator=(const SpatialIndexStorage&) = delete;
  ~SpatialIndexStorage() {
#if defined(__unix__) || defined(__APPLE__)
    if (map_ != nullptr) munmap(map_, static_cast<std::size_t>(bytes_));
    if (fd_ >= 0) close(fd_);
#endif
  }

  void allocate_memory(std::uint64_t bytes) {
    memory_.assign(static_cast<std::size_t>((bytes + 7) / 8), 0.0);
    bytes_ = bytes;
  }

  // Room for `bytes` in a new temporary file in `dir`; false, holding
  // nothing, where the file cannot be made, reserved or mapped.
  bool allocate_file(const std::string& dir, std::uint64_t bytes) {
#if defined(__unix__) || defined(__APPLE__)
    const int fd = open_unlinked_temp_file(dir, "orlivo-spatial-index");
    if (fd < 0) return false;
    void* map = MAP_FAILED;
    if (bytes > 0 && reserve(fd, bytes)) {
      map = mmap(nullptr, static_cast<std::size_t>(bytes),
                 PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    fd_ = fd;
    map_ = map;
    bytes_ = bytes;
    return true;
#else
    (void)dir;
    (void)bytes;
    return false;
#endif
  }

  char* data() {
    return map_ != nullptr ? static_cast<char*>(map_)
                           : reinterpret_cast<char*>(memory_.data());
  }
  bool in_file() const { return map_ != nullptr; }

 private:
#if defined(__unix__) || defined(__APPLE__)
  static bool reserve(int fd, std::uint64_t bytes) {
    int err = 0;
    do {
      err = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    } while (err == EINTR);
    return err == 0;
  }
#endif

  std::vector<double> memory_;
  void* map_ = nullptr;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

struct SpatialIndexData {
  // Rows [begin, end) of the ordered copy; left and right children, 0 for
  // a leaf (the root, node 0, is nobody's child).
  struct Node {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t left;
    std::uint32_t right;
  };
  std::uint64_t p = 0;
  std::uint64_t n = 0;
  // A sum over every value and its place (see SpatialIndex::fingerprint),
  // by which a kept index recognises the rows it was built from.
  std::uint64_t fingerprint = 0;
  SpatialIndexStorage storage;
  // Per row, in leaf order, its p values as stored and then its 0-based
  // reference row (a whole number, exact as a double).
  double* records = nullptr;
  double* boxes = nullptr;  // per node, p lows then p highs
  Node* nodes = nullptr;    // node 0 is the root
};

}  // namespace orlivo

#endif
