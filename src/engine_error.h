// A search's failure: the exception the engine throws, carrying the exact
// message its caller sees. The routine boundary (routines.cpp) turns it
// into the same R error as the library's other failures.
#ifndef ORLIVO_ENGINE_ERROR_H
#define ORLIVO_ENGINE_ERROR_H

#include <stdexcept>
#include <string>

// Named, unlike the rest of the library: it is thrown in one translation
// unit and caught in another, which needs one type for both.
namespace orlivo {
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace orlivo

namespace {

[[noreturn]] inline void fail(const std::string& message) {
  throw orlivo::EngineError(message);
}

}  // namespace

#endif
