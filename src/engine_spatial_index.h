// A kd-tree over the reference rows, for searches at low dimension: the
// rows ordered into leaves of a few dozen, an ordered copy of their values
// as stored, and a bounding box per node. A node whose box is farther from
// a query row than that row's current k-th distance (or the radius) holds
// no row the search keeps, so its rows are never compared.
#ifndef ORLIVO_ENGINE_SPATIAL_INDEX_H
#define ORLIVO_ENGINE_SPATIAL_INDEX_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "engine_direct.h"
#include "engine_knn_select.h"
#include "source_reference_provider.h"

// When the searches of this process use a spatial index (routines.cpp; R's
// option Orlivo.spatial_index): 0 never, 1 where one pays, 2 wherever one
// can be used (the tests, on small data).
int spatial_index_mode();

// Registers a function called whenever that setting is made (routines.cpp):
// each file of searches drops the index it keeps (spatial_index_for).
void on_spatial_index_setting(void (*forget)());

// Index builds begun by this process so far (routines.cpp), for the tests
// that check a prepared index is used and not built anew.
std::uint64_t& spatial_index_builds();

namespace {

class SpatialIndex {
 public:
  // The most columns an index is built for.
  static constexpr u64 kMaxCols = 16;

  // Builds the index over every row of `reference` as stored (unshifted),
  // read `read_rows` rows at a time. Returns null where a value is not
  // finite or is so large that a distance could overflow: such data is left
  // to the block walk, whose checks report it.
  static std::unique_ptr<SpatialIndex> build(ReferenceProvider& reference,
                                             u64 read_rows) {
    std::unique_ptr<SpatialIndex> index(new SpatialIndex(reference.ncol()));
    ++spatial_index_builds();
    if (!index->read(reference, std::max<u64>(1, read_rows))) return nullptr;
    index->order();
    return index;
  }

  u64 ncol() const { return p_; }

  // Whether `reference` has the shape of the rows indexed.
  bool fits_shape(const ReferenceProvider& reference) const {
    return reference.nrow() == n_ && reference.ncol() == p_;
  }

  // Whether `reference` holds exactly the rows indexed (same shape, every
  // value equal), read `read_rows` rows at a time: then this index serves
  // its searches as one built anew would.
  bool indexes(ReferenceProvider& reference, u64 read_rows) const {
    if (!fits_shape(reference)) return false;
    read_rows = std::max<u64>(1, read_rows);
    std::vector<double> block;  // rc x p, column-major, ld rc
    for (u64 rs = 0; rs < n_; rs += read_rows) {
      const u64 rc = std::min(read_rows, n_ - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 r = 0; r < rc; ++r) {
        const double* row = rows_.data() + position_[rs + r] * p_;
        for (u64 c = 0; c < p_; ++c) {
          if (!(block[c * rc + r] == row[c])) return false;
        }
      }
    }
    return true;
  }

  // The k nearest rows of query row q (p values, contiguous) other than
  // reference row `self` (~0 for none), by working distance, ties by
  // reference row, into best[0, k) in that order, 0-based reference rows.
  // The caller makes sure at least k rows are available. Returns the rows
  // compared, a measure of the work done.
  template <u64 P>
  u64 nearest(const double* q, u64 self, u64 k, Candidate* best) const {
    const u64 p = P == 0 ? p_ : P;
    u64 fill = 0;
    u64 compared = 0;
    double worst = HUGE_VAL;
    Pending stack[kMaxDepth];
    u64 top = 0;
    stack[top++] = {0, box_distance<P>(q, 0)};
    while (top > 0) {
      const Pending at = stack[--top];
      // A node at a bound equal to the k-th distance may hold a row that
      // ties with it and has a smaller row number: only farther ones go.
      if (fill == k && at.bound > worst) continue;
      const Node& node = nodes_[at.node];
      if (node.left == 0) {
        compared += node.end - node.begin;
        for (u64 i = node.begin; i < node.end; ++i) {
          const u64 row = original_[i];
          if (row == self) continue;
          const Candidate c{direct_squared_distance(q, rows_.data() + i * p, p),
                            row};
          if (fill < k) {
            insert_candidate(best, fill++, c);
          } else if (CandidateLess()(c, best[k - 1])) {
            insert_candidate(best, k - 1, c);
          } else {
            continue;
          }
          if (fill == k) worst = best[k - 1].distance;
        }
        continue;
      }
      // The nearer child is searched first (pushed last), so that the k-th
      // distance falls early and prunes the farther one.
      const double left = box_distance<P>(q, node.left);
      const double right = box_distance<P>(q, node.right);
      if (left <= right) {
        stack[top++] = {node.right, right};
        stack[top++] = {node.left, left};
      } else {
        stack[top++] = {node.left, left};
        stack[top++] = {node.right, right};
      }
    }
    return compared;
  }

  // Calls visit(reference row, working distance) for every row within
  // `threshold` of query row q (working distance at most threshold), other
  // than reference row `self` (~0 for none), in no particular order.
  // Returns the rows compared.
  template <u64 P, class Visit>
  u64 within(const double* q, u64 self, double threshold, Visit&& visit) const {
    const u64 p = P == 0 ? p_ : P;
    u64 compared = 0;
    u32 stack[kMaxDepth];
    u64 top = 0;
    if (box_distance<P>(q, 0) <= threshold) stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes_[stack[--top]];
      if (node.left == 0) {
        compared += node.end - node.begin;
        for (u64 i = node.begin; i < node.end; ++i) {
          const double d = direct_squared_distance(q, rows_.data() + i * p, p);
          if (d <= threshold && original_[i] != self) visit(original_[i], d);
        }
        continue;
      }
      if (box_distance<P>(q, node.right) <= threshold)
        stack[top++] = node.right;
      if (box_distance<P>(q, node.left) <= threshold) stack[top++] = node.left;
    }
    return compared;
  }

 private:
  using u32 = std::uint32_t;

  // Rows per leaf, at most: a leaf's rows are compared one after another
  // from one contiguous stretch of the ordered copy.
  static constexpr u64 kLeafRows = 32;
  // Nodes on a search's stack, at most: the tree is balanced (each split
  // halves its rows), so its depth stays below 64 for any row count, and
  // the stack holds at most one pending node per level besides the top.
  static constexpr u64 kMaxDepth = 130;
  // Largest magnitude indexed: squares and sums of differences of values up
  // to this stay far from overflow, as the block walk's norm checks allow.
  static constexpr double kMaxMagnitude = 1e150;

  // Rows [begin, end) of the ordered copy; left and right children, 0 for a
  // leaf (the root, node 0, is nobody's child).
  struct Node {
    u64 begin;
    u64 end;
    u32 left;
    u32 right;
  };
  struct Pending {
    u32 node;
    double bound;
  };

  // Rows by their value in one column (values: that column of row 0 of a
  // row-major copy with p columns), ties by row.
  struct ColumnLess {
    const double* values;
    u64 p;
    ORLIVO_ALWAYS_INLINE bool operator()(u64 a, u64 b) const {
      const double va = values[a * p];
      const double vb = values[b * p];
      return va < vb || (va == vb && a < b);
    }
  };

  explicit SpatialIndex(u64 p) : p_(p) {}

  // The working distance from query row q to the nearest point of node's
  // box, computed as direct_squared_distance computes distances. For a row
  // x in the box, |q_c - z_c| <= |q_c - x_c| in every column (z the box's
  // point nearest to q, taken exactly by clamping), and rounding to nearest
  // is monotone, so every difference, square and partial sum of the bound is
  // at most the row's: the bound never exceeds the distance the search
  // computes for any row of the box, and pruning on it drops no pair.
  template <u64 P>
  double box_distance(const double* q, u64 node) const {
    const u64 p = P == 0 ? p_ : P;
    const double* lo = boxes_.data() + node * 2 * p;
    const double* hi = lo + p;
    double z[kMaxCols];
    for (u64 c = 0; c < p; ++c) z[c] = std::min(std::max(q[c], lo[c]), hi[c]);
    return direct_squared_distance(q, z, p);
  }

  // best[0, pos) is sorted: c takes its place among them, and what was at
  // best[pos] is dropped.
  static void insert_candidate(Candidate* best, u64 pos, const Candidate& c) {
    while (pos > 0 && CandidateLess()(c, best[pos - 1])) {
      best[pos] = best[pos - 1];
      --pos;
    }
    best[pos] = c;
  }

  // Every row, row-major in original order, into rows_; false where a value
  // is not finite or too large.
  bool read(ReferenceProvider& reference, u64 read_rows) {
    n_ = reference.nrow();
    rows_.resize(n_ * p_);
    std::vector<double> block;  // rc x p, column-major, ld rc
    for (u64 rs = 0; rs < n_; rs += read_rows) {
      const u64 rc = std::min(read_rows, n_ - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 c = 0; c < p_; ++c) {
        const double* column = block.data() + c * rc;
        for (u64 r = 0; r < rc; ++r) {
          // Also false for NaN.
          if (!(std::fabs(column[r]) <= kMaxMagnitude)) return false;
          rows_[(rs + r) * p_ + c] = column[r];
        }
      }
    }
    return true;
  }

  // Builds the tree over rows_ and puts the rows in leaf order.
  void order() {
    original_.resize(n_);
    std::iota(original_.begin(), original_.end(), u64{0});
    nodes_.reserve(2 * (n_ / kLeafRows + 1));
    split(0, n_);
    std::vector<double> ordered(n_ * p_);
    for (u64 i = 0; i < n_; ++i) {
      std::copy(rows_.begin() + original_[i] * p_,
                rows_.begin() + (original_[i] + 1) * p_,
                ordered.begin() + i * p_);
    }
    rows_.swap(ordered);
    position_.resize(n_);
    for (u64 i = 0; i < n_; ++i) position_[original_[i]] = i;
  }

  // Makes the node of rows original_[begin, end) (still indexing rows_ in
  // original order) and its subtree; returns its number. Each split is at
  // the median of the box's widest column, so the tree stays balanced
  // whatever the data (duplicates included).
  u32 split(u64 begin, u64 end) {
    const u32 id = static_cast<u32>(nodes_.size());
    nodes_.push_back({begin, end, 0, 0});
    boxes_.resize(boxes_.size() + 2 * p_);
    double* lo = boxes_.data() + id * 2 * p_;
    double* hi = lo + p_;
    std::fill(lo, lo + p_, HUGE_VAL);
    std::fill(hi, hi + p_, -HUGE_VAL);
    for (u64 i = begin; i < end; ++i) {
      const double* row = rows_.data() + original_[i] * p_;
      for (u64 c = 0; c < p_; ++c) {
        lo[c] = std::min(lo[c], row[c]);
        hi[c] = std::max(hi[c], row[c]);
      }
    }
    if (end - begin <= kLeafRows) return id;
    u64 widest = 0;
    for (u64 c = 1; c < p_; ++c) {
      if (hi[c] - lo[c] > hi[widest] - lo[widest]) widest = c;
    }
    const u64 middle = begin + (end - begin) / 2;
    std::nth_element(original_.begin() + begin, original_.begin() + middle,
                     original_.begin() + end,
                     ColumnLess{rows_.data() + widest, p_});
    const u32 left = split(begin, middle);
    const u32 right = split(middle, end);
    nodes_[id].left = left;
    nodes_[id].right = right;
    return id;
  }

  u64 p_;
  u64 n_ = 0;
  std::vector<double> rows_;   // n x p, row-major, in leaf order
  std::vector<u64> original_;  // n, the 0-based reference row of each
  std::vector<u64> position_;  // n, each reference row's place in rows_
  std::vector<Node> nodes_;    // node 0 is the root
  std::vector<double> boxes_;  // per node, p lows then p highs
};

}  // namespace

#endif
