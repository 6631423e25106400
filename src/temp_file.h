// Temporary files that exist only as an open descriptor: each is unlinked
// as soon as it is created, so no exit path, not even the process being
// killed, leaves it behind, and closing the descriptor frees its space.
// Named outside the unnamed namespace, like the types that use it in
// every file (engine_spatial_index_data.h).
#ifndef ORLIVO_TEMP_FILE_H
#define ORLIVO_TEMP_FILE_H

#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <stdlib.h>
#include <unistd.h>
#endif

namespace orlivo {

// A new temporary file in `dir`, named from `stem`, already unlinked: its
// descriptor (read and write), or -1 with errno set.
inline int open_unlinked_temp_file(const std::string& dir, const char* stem) {
#if defined(__unix__) || defined(__APPLE__)
  const std::string path = dir + "/" + stem + "-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) unlink(name.data());
  return fd;
#else
  (void)dir;
  (void)stem;
  return -1;
#endif
}

}  // namespace orlivo

#endif
