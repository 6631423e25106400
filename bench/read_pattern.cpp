// Reads a column-major file of doubles the way a search walks a reference
// read from its file: 1,024 rows at a time, each column's stretch of those
// rows, with optional busy time per block standing in for the products.
// Compares read sizes, the kernel's read-ahead advice and reads through a
// mapping; prints wall, user and system time. Used for the figures in
// bench/README.md ("Reading a reference from its file").
//
//   g++ -O2 -o /tmp/read_pattern bench/read_pattern.cpp
//   sync; echo 3 > /proc/sys/vm/drop_caches   # before each run, as root
//   /tmp/read_pattern FILE NROW P ROWS MODE PIECE AHEAD WORK_MS [APIECE]
//
// FILE holds NROW x P doubles, column-major (bench/out-of-core.sh's
// reference.bin); ROWS: the rows walked. MODE: pread (POSIX_FADV_SEQUENTIAL,
// as the reference was read before), preadr (POSIX_FADV_RANDOM: no
// read-ahead) or mmap (MADV_SEQUENTIAL, MADV_DONTNEED behind every PIECE
// rows). PIECE: rows per pread of each column. AHEAD: rows asked for with
// POSIX_FADV_WILLNEED ahead of the walk, APIECE rows per call (0: none).
// WORK_MS: busy time per 1,024-row block.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using u64 = unsigned long long;

static double now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static void spin(double seconds) {
  const double until = now() + seconds;
  volatile double x = 0;
  while (now() < until) x = x + 1;
}

static double seconds(const timeval& a, const timeval& b) {
  return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 9) {
    std::fprintf(stderr, "usage: see the comment at the top\n");
    return 2;
  }
  const char* path = argv[1];
  const u64 nrow = std::atoll(argv[2]);
  const u64 p = std::atoll(argv[3]);
  const u64 rows = std::atoll(argv[4]);
  std::string mode = argv[5];
  const u64 piece = std::atoll(argv[6]);
  const u64 ahead = std::atoll(argv[7]);
  const double work = std::atof(argv[8]) / 1e3;
  const u64 apiece = argc > 9 ? std::atoll(argv[9]) : piece;
  const u64 block = 1024;
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  if (mode == "preadr") {
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  } else {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  std::vector<double> blk(block * p), stage(std::max(piece, block) * p);
  const size_t bytes = nrow * p * 8;
  double* map = nullptr;
  if (mode == "mmap") {
    map = static_cast<double*>(
        mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0));
    madvise(map, bytes, MADV_SEQUENTIAL);
  }
  u64 stage_start = 0, stage_count = 0, advised = 0;
  double sum = 0;
  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  const double t0 = now();
  for (u64 rs = 0; rs < rows; rs += block) {
    const u64 rc = std::min(block, rows - rs);
    if (ahead > 0) {
      const u64 want = std::min(rows, rs + rc + ahead);
      while (advised < want) {
        const u64 n = std::min(apiece, want - advised);
        for (u64 c = 0; c < p; ++c) {
          posix_fadvise(fd, (c * nrow + advised) * 8, n * 8,
                        POSIX_FADV_WILLNEED);
        }
        advised += n;
      }
    }
    if (mode != "mmap") {
      if (rs + rc > stage_start + stage_count) {
        stage_start = rs;
        stage_count = std::min(std::max(piece, rc), rows - rs);
        for (u64 c = 0; c < p; ++c) {
          if (pread(fd, stage.data() + c * stage_count, stage_count * 8,
                    (c * nrow + rs) * 8) < 0) {
            std::perror("pread");
            return 1;
          }
        }
      }
      for (u64 c = 0; c < p; ++c) {
        std::memcpy(blk.data() + c * rc,
                    stage.data() + c * stage_count + (rs - stage_start),
                    rc * 8);
      }
    } else {
      for (u64 c = 0; c < p; ++c) {
        std::memcpy(blk.data() + c * rc, map + c * nrow + rs, rc * 8);
      }
      if ((rs + rc) % piece == 0) {  // drop the piece just walked
        const u64 from = rs + rc - piece;
        for (u64 c = 0; c < p; ++c) {
          const auto a = reinterpret_cast<std::uintptr_t>(map + c * nrow +
                                                          from) & ~4095ul;
          const auto b = reinterpret_cast<std::uintptr_t>(map + c * nrow +
                                                          rs + rc) & ~4095ul;
          if (b > a) madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
        }
      }
    }
    sum += blk[0] + blk[rc * p - 1];
    if (work > 0) spin(work * rc / 1024.0);
  }
  const double wall = now() - t0;
  getrusage(RUSAGE_SELF, &r1);
  std::printf(
      "%s piece=%llu ahead=%llu work=%.2fms: wall %.2f s, user %.2f, sys "
      "%.2f, %.0f MB/s, maxrss %ld MB (checksum %g)\n",
      mode.c_str(), piece, ahead, work * 1e3, wall,
      seconds(r0.ru_utime, r1.ru_utime), seconds(r0.ru_stime, r1.ru_stime),
      rows * p * 8 / wall / 1e6, r1.ru_maxrss / 1024, sum);
  return 0;
}
