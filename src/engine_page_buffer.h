// Transparent huge pages where Linux offers them: the one advice helper,
// and the search's large scratch buffers (product blocks, row-major copies
// of the rows) that use it.
#ifndef ORLIVO_ENGINE_PAGE_BUFFER_H
#define ORLIVO_ENGINE_PAGE_BUFFER_H

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "common.h"

namespace {

// Bytes in a transparent huge page (x86-64 and most Linux targets).
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Advises the kernel to back the whole 2 MiB pages inside [p, p + bytes)
// with transparent huge pages (Linux; elsewhere, and when refused, nothing
// changes). For a large buffer written once front to back, the page fault
// taken on every 4 KiB page otherwise costs about as much as writing it.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last =
      (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

// A buffer of trivially copyable values (doubles, k-NN candidates) that
// only grows, and whose contents do not survive growing: every user overwrites
// what it reads after each reserve().
//
// Buffers of at least a quarter of a 2 MiB page are rounded up to whole
// pages, aligned to them and advised to use transparent huge pages. Each
// search allocates these buffers afresh, and with 4 KiB pages its first
// writes to two 8 MiB product blocks take 4096 page faults. The direct
// distances, which read rows of the row-major copies at random while the
// product blocks stream past, also miss the TLB less (figures in
// bench/README.md).
template <class T>
class BasicPageBuffer {
  static_assert(std::is_trivially_copyable_v<T>,
                "page buffers hold trivially copyable values");

 public:
  BasicPageBuffer() = default;
  BasicPageBuffer(const BasicPageBuffer&) = delete;
  BasicPageBuffer& operator=(const BasicPageBuffer&) = delete;
  ~BasicPageBuffer() { std::free(data_); }

  // Room for at least n values; the contents are unspecified afterwards.
  void reserve(u64 n) {
    if (n <= capacity_) return;
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    // A size whose byte count (rounded up to whole pages) would wrap fails
    // as an allocation, as a std::vector's would, rather than wrapping to
    // a small buffer.
    if (n > (SIZE_MAX - kHugePage) / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
#if defined(__linux__)
    if (bytes >= kHugePage / 4) {
      bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
      if (posix_memalign(&p, kHugePage, bytes) != 0) p = nullptr;
      // Only advice: a refusal leaves ordinary pages.
      if (p != nullptr) advise_huge_pages(p, bytes);
    }
#endif
    if (p == nullptr) p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](u64 i) { return data_[i]; }

 private:
  T* data_ = nullptr;
  u64 capacity_ = 0;
};

using PageBuffer = BasicPageBuffer<double>;

}  // namespace

#endif
