// What the block walk hands from one product to the next: the query rows
// multiplied, the reference rows multiplied and their norms.
#ifndef ORLIVO_ENGINE_BLOCK_VIEWS_H
#define ORLIVO_ENGINE_BLOCK_VIEWS_H

#include <algorithm>

#include "common.h"

namespace {

// The largest (Largest) or smallest of a block's `count` kernel norms:
// the largest bounds the error of its squared L2 products, the smallest
// the cosine filter's.
template <bool Largest>
double block_kernel_norm(const double* norms, u64 count) {
  return Largest ? *std::max_element(norms, norms + count)
                 : *std::min_element(norms, norms + count);
}

// The reference rows of one product block as the fold sees them: their
// kernel norms, the largest of those (squared L2), the inverses of the
// norms and the smallest norm (cosine), and whether a query row's own
// reference row may be among them.
struct BlockNorms {
  const double* kernel;
  double max;
  const double* inverse;
  double min;
  bool self_pairs;
};

// The reference rows of one product block: as multiplied (`product`,
// shifted where the reference has a shift) and as stored (`direct`, what
// direct distances are taken from), both column-major with leading
// dimension `ld`; the same rows where nothing is shifted. `sample`: the
// rows are the sampling pass's.
struct ReferenceRows {
  const double* product;
  const double* direct;
  u64 ld;
  bool sample;
};

// The query rows a walk multiplies: `n` rows of `block` (n x p,
// column-major, ld n), row j being row map[j] of the query block (row j
// when map is null); `single` holds the same rows as floats, scaled (see
// QueryBlock::prepare_squared_l2), where the walk multiplies in single
// precision, and is null otherwise.
struct QueryRows {
  const double* block;
  const float* single;
  u64 n;
  const u64* map;
};

}  // namespace

#endif
