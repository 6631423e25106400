// The per-column shift that the Euclidean searches subtract from the values
// they multiply (see ReferenceProvider::shift), and the one place where it
// is applied: to reference blocks, sample rows and query blocks alike.
#ifndef ORLIVO_SOURCE_COORDINATE_SHIFT_H
#define ORLIVO_SOURCE_COORDINATE_SHIFT_H

#include <utility>
#include <vector>

#include "common.h"

namespace {

class CoordinateShift {
 public:
  CoordinateShift() = default;
  // One value per column, or none for no shift.
  explicit CoordinateShift(std::vector<double> values)
      : values_(std::move(values)) {}

  bool empty() const { return values_.empty(); }
  const std::vector<double>& values() const { return values_; }
  // Column c's shift; 0 where there is none.
  double at(u64 c) const { return values_.empty() ? 0.0 : values_[c]; }

  // Subtracts column c's shift from column c of a column-major block of
  // `count` rows (leading dimension count); no shift leaves it as it is.
  void apply(double* block, u64 count) const {
    for (u64 c = 0; c < values_.size(); ++c) {
      const double s = values_[c];
      if (s == 0.0) continue;
      double* column = block + c * count;
      for (u64 i = 0; i < count; ++i) column[i] -= s;
    }
  }

 private:
  std::vector<double> values_;
};

}  // namespace

#endif
