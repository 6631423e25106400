// The machine's memory as the searches see it, read from the system
// without R, so that the engine may ask it too.
#ifndef ORLIVO_SOURCE_MEMORY_H
#define ORLIVO_SOURCE_MEMORY_H

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The memory the page cache may grow into, in bytes: MemAvailable of
// /proc/meminfo, or the environment variable ORLIVO_MEMORY_AVAILABLE
// (bytes) where set, so that benchmarks and tests can treat a small file
// as larger than memory; 0 where neither is known.
inline double memory_available_bytes() {
  if (const char* given = std::getenv("ORLIVO_MEMORY_AVAILABLE")) {
    char* end = nullptr;
    const double bytes = std::strtod(given, &end);
    if (end != given && bytes >= 0.0) return bytes;
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kb = 0.0;
  std::string rest;
  while (meminfo >> key >> kb) {
    std::getline(meminfo, rest);
    if (key == "MemAvailable:") return kb * 1024.0;
  }
  return 0.0;
}

}  // namespace

#endif
