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

// The rows and tree of a spatial index, as plain data. Unlike the rest of
// the library this type is named outside the unnamed namespace: an index
// built where a reference is prepared (prepare.cpp) is searched by the
// files of the searches, and only a type defined alike in every file may
// pass between them. What builds and reads it (SpatialIndex) stays private
// to each file.
namespace orlivo {
struct SpatialIndexData {
  // Rows [begin, end) of the ordered copy; left and right children, 0 for
  // a leaf (the root, node 0, is nobody's child).
  struct Node {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t left;
    std::uint32_t right;
  };
  std::uint64_t p = 0;
  std::uint64_t n = 0;
  std::vector<double> rows;             // n x p, row-major, in leaf order
  std::vector<std::uint64_t> original;  // n, the 0-based reference row of each
  std::vector<std::uint64_t> position;  // n, each reference row's place in rows
  std::vector<Node> nodes;              // node 0 is the root
  std::vector<double> boxes;            // per node, p lows then p highs
};
}  // namespace orlivo

namespace {

// Builds and searches the index held in an orlivo::SpatialIndexData.
class SpatialIndex {
 public:
  using Data = orlivo::SpatialIndexData;

  // Searches `data`, which must outlive this view.
  explicit SpatialIndex(const Data& data) : d_(&data) {}

  // The most columns an index is built for.
  static constexpr u64 kMaxCols = 16;

  // Builds the index over every row of `reference` as stored (unshifted),
  // read `read_rows` rows at a time. Returns null where a value is not
  // finite or is so large that a distance could overflow: such data is left
  // to the block walk, whose checks report it.
  static std::unique_ptr<Data> build(ReferenceProvider& reference,
                                     u64 read_rows) {
    auto data = std::make_unique<Data>();
    data->p = reference.ncol();
    ++spatial_index_builds();
    if (!read(*data, reference, std::max<u64>(1, read_rows))) return nullptr;
    order(*data);
    return data;
  }

  u64 ncol() const { return d_->p; }

  // Whether `reference` has the shape of the rows indexed.
  bool fits_shape(const ReferenceProvider& reference) const {
    return reference.nrow() == d_->n && reference.ncol() == d_->p;
  }

  // Whether `reference` holds exactly the rows indexed (same shape, every
  // value equal), read `read_rows` rows at a time: then this index serves
  // its searches as one built anew would.
  bool indexes(ReferenceProvider& reference, u64 read_rows) const {
    if (!fits_shape(reference)) return false;
    read_rows = std::max<u64>(1, read_rows);
    std::vector<double> block;  // rc x p, column-major, ld rc
    for (u64 rs = 0; rs < d_->n; rs += read_rows) {
      const u64 rc = std::min(read_rows, d_->n - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 r = 0; r < rc; ++r) {
        const double* row = d_->rows.data() + d_->position[rs + r] * d_->p;
        for (u64 c = 0; c < d_->p; ++c) {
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
    const u64 p = P == 0 ? d_->p : P;
    const double* rows = d_->rows.data();
    const u64* original = d_->original.data();
    const Node* nodes = d_->nodes.data();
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
      const Node& node = nodes[at.node];
      if (node.left == 0) {
        compared += node.end - node.begin;
        for (u64 i = node.begin; i < node.end; ++i) {
          const u64 row = original[i];
          if (row == self) continue;
          const Candidate c{direct_squared_distance(q, rows + i * p, p), row};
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
    const u64 p = P == 0 ? d_->p : P;
    const double* rows = d_->rows.data();
    const u64* original = d_->original.data();
    const Node* nodes = d_->nodes.data();
    u64 compared = 0;
    u32 stack[kMaxDepth];
    u64 top = 0;
    if (box_distance<P>(q, 0) <= threshold) stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes[stack[--top]];
      if (node.left == 0) {
        compared += node.end - node.begin;
        for (u64 i = node.begin; i < node.end; ++i) {
          const double d = direct_squared_distance(q, rows + i * p, p);
          if (d <= threshold && original[i] != self) visit(original[i], d);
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

  using Node = Data::Node;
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

  // The working distance from query row q to the nearest point of node's
  // box, computed as direct_squared_distance computes distances. For a row
  // x in the box, |q_c - z_c| <= |q_c - x_c| in every column (z the box's
  // point nearest to q, taken exactly by clamping), and rounding to nearest
  // is monotone, so every difference, square and partial sum of the bound is
  // at most the row's: the bound never exceeds the distance the search
  // computes for any row of the box, and pruning on it drops no pair.
  template <u64 P>
  double box_distance(const double* q, u64 node) const {
    const u64 p = P == 0 ? d_->p : P;
    const double* lo = d_->boxes.data() + node * 2 * p;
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

  // Every row, row-major in original order, into d.rows; false where a value
  // is not finite or too large.
  static bool read(Data& d, ReferenceProvider& reference, u64 read_rows) {
    d.n = reference.nrow();
    d.rows.resize(d.n * d.p);
    std::vector<double> block;  // rc x p, column-major, ld rc
    for (u64 rs = 0; rs < d.n; rs += read_rows) {
      const u64 rc = std::min(read_rows, d.n - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 c = 0; c < d.p; ++c) {
        const double* column = block.data() + c * rc;
        for (u64 r = 0; r < rc; ++r) {
          // Also false for NaN.
          if (!(std::fabs(column[r]) <= kMaxMagnitude)) return false;
          d.rows[(rs + r) * d.p + c] = column[r];
        }
      }
    }
    return true;
  }

  // Builds the tree over d.rows and puts the rows in leaf order.
  static void order(Data& d) {
    d.original.resize(d.n);
    std::iota(d.original.begin(), d.original.end(), u64{0});
    d.nodes.reserve(2 * (d.n / kLeafRows + 1));
    split(d, 0, d.n);
    std::vector<double> ordered(d.n * d.p);
    for (u64 i = 0; i < d.n; ++i) {
      std::copy(d.rows.begin() + d.original[i] * d.p,
                d.rows.begin() + (d.original[i] + 1) * d.p,
                ordered.begin() + i * d.p);
    }
    d.rows.swap(ordered);
    d.position.resize(d.n);
    for (u64 i = 0; i < d.n; ++i) d.position[d.original[i]] = i;
  }

  // Makes the node of rows d.original[begin, end) (still indexing d.rows in
  // original order) and its subtree; returns its number. Each split is at
  // the median of the box's widest column, so the tree stays balanced
  // whatever the data (duplicates included).
  static u32 split(Data& d, u64 begin, u64 end) {
    const u32 id = static_cast<u32>(d.nodes.size());
    d.nodes.push_back({begin, end, 0, 0});
    d.boxes.resize(d.boxes.size() + 2 * d.p);
    double* lo = d.boxes.data() + id * 2 * d.p;
    double* hi = lo + d.p;
    std::fill(lo, lo + d.p, HUGE_VAL);
    std::fill(hi, hi + d.p, -HUGE_VAL);
    for (u64 i = begin; i < end; ++i) {
      const double* row = d.rows.data() + d.original[i] * d.p;
      for (u64 c = 0; c < d.p; ++c) {
        lo[c] = std::min(lo[c], row[c]);
        hi[c] = std::max(hi[c], row[c]);
      }
    }
    if (end - begin <= kLeafRows) return id;
    u64 widest = 0;
    for (u64 c = 1; c < d.p; ++c) {
      if (hi[c] - lo[c] > hi[widest] - lo[widest]) widest = c;
    }
    const u64 middle = begin + (end - begin) / 2;
    std::nth_element(d.original.begin() + begin, d.original.begin() + middle,
                     d.original.begin() + end,
                     ColumnLess{d.rows.data() + widest, d.p});
    const u32 left = split(d, begin, middle);
    const u32 right = split(d, middle, end);
    d.nodes[id].left = left;
    d.nodes[id].right = right;
    return id;
  }

  const Data* d_;
};

}  // namespace

#endif
