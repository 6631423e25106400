// The reference rows of the products where they cannot be multiplied in
// place: read a block size at a time (a file's read size where they come
// from a file), shifted where the reference has a shift, and kept
// unshifted for the direct distances.
#ifndef ORLIVO_ENGINE_READ_AHEAD_H
#define ORLIVO_ENGINE_READ_AHEAD_H

#include <algorithm>
#include <vector>

#include "source_reference_provider.h"

namespace {

class ReferenceReadAhead {
 public:
  // read_rows: reference rows read at a time (SearchPlan), or more where
  // they come from a file (ReferenceProvider::file_read_rows).
  ReferenceReadAhead(ReferenceProvider& reference, u64 read_rows)
      : reference_(reference),
        read_rows_(std::max(read_rows, reference.file_read_rows())),
        n_ref_(reference.nrow()),
        p_(reference.ncol()) {}

  // Reference rows [rs, rs + rc) for a product, as read into block_
  // (leading dimension `ld`), and in `direct` the same rows unshifted:
  // rows are read read_rows at a time, so that reference blocks capped
  // below the block size (see BlockSizes) do not read a file in
  // more, smaller calls (one per column and block).
  const double* rows(u64 rs, u64 rc, u64& ld, const double*& direct) {
    if (rs < start_ || rs + rc > start_ + count_) read(rs, rc);
    ld = ld_;
    direct = direct_ + (rs - start_);
    return rows_ + (rs - start_);
  }

  // The buffer lent to others as scratch (any contents): it will no longer
  // hold the rows that rows() read.
  std::vector<double>& scratch() {
    count_ = 0;
    return block_;
  }

 private:
  // Reads the rows from rs on: rc or more. Rows read straight from the
  // disk are used where they were read, unless they must be shifted.
  void read(u64 rs, u64 rc) {
    start_ = rs;
    count_ = std::max(rc, std::min(read_rows_, n_ref_ - rs));
    const bool shifted = !reference_.shift().empty();
    if (!shifted) {
      const double* in_place = reference_.rows_from_disk(start_, count_, ld_);
      if (in_place != nullptr && ld_ <= kIntMax) {
        rows_ = direct_ = in_place;
        return;
      }
    }
    std::vector<double>& unshifted = shifted ? unshifted_ : block_;
    reference_.read_unshifted_block(start_, count_, unshifted);
    // The next rows, asked for now where the page cache lacks them.
    const u64 next = start_ + count_ < n_ref_ ? start_ + count_ : 0;
    reference_.will_read(next, std::min(count_, n_ref_ - next));
    if (shifted) {
      block_.assign(unshifted.begin(), unshifted.begin() + count_ * p_);
      reference_.shift().apply(block_.data(), count_);
    }
    ld_ = count_;
    rows_ = block_.data();
    direct_ = unshifted.data();
  }

  ReferenceProvider& reference_;
  u64 read_rows_;
  u64 n_ref_;
  u64 p_;
  std::vector<double> block_;       // count_ x p, column-major
  std::vector<double> unshifted_;   // the same rows unshifted, where a shift
                                    // is set
  u64 start_ = 0;                   // the first reference row read
  u64 count_ = 0;                   // and the rows read
  const double* rows_ = nullptr;    // where they are, shifted
  const double* direct_ = nullptr;  // and unshifted
  u64 ld_ = 0;                      // their leading dimension
};

}  // namespace

#endif
