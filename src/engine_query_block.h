// One block of query rows as a search uses it: read column-major for the
// products (shifted as the reference is, or scaled for cosine, and as
// floats where the products are single), and copied row by row for the
// direct distances.
#ifndef ORLIVO_ENGINE_QUERY_BLOCK_H
#define ORLIVO_ENGINE_QUERY_BLOCK_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_direct.h"
#include "engine_metric.h"
#include "engine_page_buffer.h"
#include "engine_products.h"
#include "source_query_provider.h"
#include "source_reference_provider.h"

namespace {

class QueryBlock {
 public:
  explicit QueryBlock(u64 p) : p_(p) {}

  // Reads query rows [qs, qs + qc), with their squared norms, checked.
  void read(QueryProvider& query, u64 qs, u64 qc) {
    query.read_block(qs, qc, block_, kernel_norms_);
    check_query_squared_norms(kernel_norms_);
  }

  // For the squared-L2 kernel: copies the query block row by row into
  // rows_ for the direct distances, and shifts the block as the
  // reference is shifted, with the squared norms of the shifted rows
  // (summed column by column, as the query provider sums them). Where the
  // block is multiplied in single precision, also its rows as floats,
  // scaled (see ProductPrecision).
  void prepare_squared_l2(u64 qc, const std::vector<double>& shift,
                          ProductPrecision& precision) {
    rows_.reserve(qc * p_);
    for (u64 c = 0; c < p_; ++c) {
      const double* column = block_.data() + c * qc;
      for (u64 i = 0; i < qc; ++i) rows_[i * p_ + c] = column[i];
    }
    if (!shift.empty()) {
      subtract_shift(shift, block_.data(), qc);
      std::fill(kernel_norms_.begin(), kernel_norms_.begin() + qc, 0.0);
      for (u64 c = 0; c < p_; ++c) {
        finish_block_column(block_.data() + c * qc, qc, kernel_norms_.data(),
                            false, nullptr);
      }
    }
    if (!precision.begin_query_block(kernel_norms_.data(), qc)) return;
    single_.resize(qc * p_);
    to_single(block_.data(), qc, qc, p_, precision.query_exponent(),
              single_.data());
  }

  // For cosine: scales each query row by a power of 2 (scale_row), in the
  // block that is multiplied and in rows_ for the direct distances, with
  // its scaled squared norm in kernel_norms_ and the inverse of the scaled
  // norm. A row of zeros has no direction: an error.
  void prepare_cosine(u64 qc) {
    rows_.reserve(qc * p_);
    inverse_norms_.resize(qc);
    for (u64 i = 0; i < qc; ++i) {
      double* row = rows_.data() + i * p_;
      const double sq = scale_row(block_.data() + i, qc, p_, row);
      if (!(sq > 0.0)) {
        Rcpp::stop("Cosine distance is undefined for zero-norm query rows");
      }
      kernel_norms_[i] = sq;
      inverse_norms_[i] = 1.0 / std::sqrt(sq);
      for (u64 c = 0; c < p_; ++c) block_[c * qc + i] = row[c];
    }
  }

  // qc x p, column-major, ld qc, as multiplied.
  const double* block() const { return block_.data(); }
  // The block's rows as floats, if this block is multiplied in single
  // precision (null otherwise).
  const float* single(const ProductPrecision& precision) const {
    return precision.block_single() ? single_.data() : nullptr;
  }
  // Row qi's p values, contiguous, for the direct distances.
  const double* row(u64 qi) const { return rows_.data() + qi * p_; }
  double kernel_norm(u64 qi) const { return kernel_norms_[qi]; }
  double inverse_norm(u64 qi) const { return inverse_norms_[qi]; }

 private:
  u64 p_;
  // Reused across blocks; they only grow.
  std::vector<double> block_;          // qc x p, column-major, ld qc
  std::vector<double> kernel_norms_;   // qc
  PageBuffer rows_;                    // qc x p, row-major; scaled for cosine
  std::vector<double> inverse_norms_;  // qc (cosine)
  std::vector<float> single_;          // qc x p, column-major (see single())
};

}  // namespace

#endif
