// How one search walks its inputs (SearchPlan), settled once after its
// argument checks: the rows per query and reference block, whether self
// pairs are skipped, and the kernel.
#ifndef ORLIVO_ENGINE_SEARCH_PLAN_H
#define ORLIVO_ENGINE_SEARCH_PLAN_H

#include <algorithm>

#include "engine_metric.h"
#include "source_query_provider.h"
#include "source_reference_provider.h"

namespace {

// The block sizes a call asks for: `rows` per block on each side (the
// caller's `block_size`), and `reference_cap`, the most reference rows per
// block of a squared Euclidean search (0: no limit beyond `rows`). The
// parallel searches' workers cap their chunks' blocks: with one BLAS thread
// each, smaller products run faster, where two BLAS threads sharing each
// product run slower on such small ones (figures in bench/README.md). The
// results do not change: these searches report direct distances, whatever
// the blocks.
struct BlockSizes {
  u64 rows;
  u64 reference_cap;
};

// Rows per block on one side: at least 1, at most the side's rows, and
// never more than a BLAS int holds.
inline u64 block_rows(u64 block_size, u64 rows) {
  return std::max<u64>(1, std::min({block_size, rows, kIntMax}));
}

// Rows per reference block before the reference's rows bound them: capped
// for the squared Euclidean kernel.
inline u64 reference_block_size(Kernel kernel, const BlockSizes& blocks) {
  const u64 cap = blocks.reference_cap;
  return kernel == Kernel::kSquaredL2 && cap > 0
             ? std::min<u64>(blocks.rows, cap)
             : blocks.rows;
}

// Rows per query block before the query's rows bound them. Where the
// reference is read from a disk each time (see
// ReferenceProvider::query_block_budget), as large as the budget allows:
// per query row, its values three times (the block, its row-major copy,
// floats and a second walk's copy) and its column of the double and single
// product blocks, two of each.
inline u64 query_block_size(const ReferenceProvider& reference,
                            u64 reference_block, const BlockSizes& blocks) {
  if (reference.query_block_budget() == 0) return blocks.rows;
  const u64 row_bytes =
      24 * (reference.ncol() + block_rows(reference_block, reference.nrow()));
  return std::max<u64>(blocks.rows, reference.query_block_budget() / row_bytes);
}

// How one call walks its inputs, settled once after its argument checks.
// The walk and every fold or map that is sized per block read it, so their
// block sizes cannot disagree (a fold's per-block buffers hold exactly
// query_block_rows rows).
struct SearchPlan {
  u64 query_block_rows;
  u64 reference_block_rows;
  // Reference rows read at a time where they are not multiplied in place:
  // the block size, even where reference blocks are capped below it.
  u64 reference_read_rows;
  // Whether each query row's own reference row is left out: asked for
  // (`exclude_self`) and the query is the reference itself.
  bool skip_self_pairs;
  Kernel kernel;
};

inline SearchPlan make_search_plan(const ReferenceProvider& reference,
                                   const QueryProvider& query, int metric,
                                   const BlockSizes& blocks,
                                   bool exclude_self) {
  const Kernel kernel = kernel_for_metric(metric);
  const u64 reference_block = reference_block_size(kernel, blocks);
  return SearchPlan{
      block_rows(query_block_size(reference, reference_block, blocks),
                 query.nrow()),
      block_rows(reference_block, reference.nrow()),
      block_rows(blocks.rows, reference.nrow()),
      exclude_self && query.same_as_reference(), kernel};
}

}  // namespace

#endif
