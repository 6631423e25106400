// A kd-tree over the reference rows, for searches at low dimension: the
// rows ordered into leaves of a few dozen, an ordered copy of their values
// as stored with their row numbers, and a bounding box per node, in memory
// or, for an index larger than memory, in a temporary file. A node whose
// box is farther from a query row than that row's current k-th distance
// (or the radius) holds no row the search keeps, so its rows are never
// compared.
#ifndef ORLIVO_ENGINE_SPATIAL_INDEX_H
#define ORLIVO_ENGINE_SPATIAL_INDEX_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine_direct.h"
#include "engine_knn_select.h"
#include "engine_spatial_index_data.h"
#include "source_reference_provider.h"

// When the searches of this process use a spatial index (routines.cpp; R's
// option Orlivo.spatial_index): 0 never, 1 where one pays, 2 wherever one
// can be used (the tests, on small data).
int spatial_index_mode();

// Registers a function called whenever that setting is made (routines.cpp):
// each file of searches drops the index it keeps (spatial_index_for).
void on_spatial_index_setting(void (*forget)());

// Index builds begun by this process so far (routines.cpp), for the tests
// that check a prepared index is used and not built anew; and those of them
// kept in a file.
std::uint64_t& spatial_index_builds();
std::uint64_t& spatial_index_file_builds();

namespace {

// Builds and searches the index held in an orlivo::SpatialIndexData.
class SpatialIndex {
 public:
  using Data = orlivo::SpatialIndexData;

  // Searches `data`, which must outlive this view.
  explicit SpatialIndex(const Data& data) : d_(&data) {}

  // The most columns an index is built for.
  static constexpr u64 kMaxCols = 16;

  // Bytes of an index over `n` rows of `p` columns.
  static u64 bytes(u64 n, u64 p) {
    const u64 nodes = node_count(n);
    return 8 * (n * (p + 1) + nodes * 2 * p) + nodes * sizeof(Node);
  }

  // Builds the index over every row of `reference` as stored (unshifted),
  // read `read_rows` rows at a time, in memory, or where `file_dirs` is not
  // empty in a temporary file in the first of them that takes it. Calls
  // poll() now and then. Returns null where a value is not finite or is so
  // large that a distance could overflow (such data is left to the block
  // walk, whose checks report it), or where no file could be made.
  template <class Poll>
  static std::unique_ptr<Data> build(ReferenceProvider& reference,
                                     u64 read_rows,
                                     const std::vector<std::string>& file_dirs,
                                     Poll&& poll) {
    auto data = std::make_unique<Data>();
    Data& d = *data;
    d.p = reference.ncol();
    d.n = reference.nrow();
    const u64 nodes = node_count(d.n);
    if (nodes > u64{0xffffffffu}) return nullptr;
    ++spatial_index_builds();
    const u64 size = bytes(d.n, d.p);
    if (file_dirs.empty()) {
      d.storage.allocate_memory(size);
    } else if (std::none_of(file_dirs.begin(), file_dirs.end(),
                            [&](const std::string& dir) {
                              return d.storage.allocate_file(dir, size);
                            })) {
      return nullptr;
    } else {
      ++spatial_index_file_builds();
    }
    char* base = d.storage.data();
    d.records = reinterpret_cast<double*>(base);
    d.boxes = d.records + d.n * (d.p + 1);
    d.nodes = reinterpret_cast<Node*>(d.boxes + nodes * 2 * d.p);
    if (!read(d, reference, std::max<u64>(1, read_rows), poll)) {
      return nullptr;
    }
    u32 next = 0;
    with_record_size(d.p + 1, [&](auto size_constant) {
      constexpr u64 S = decltype(size_constant)::value;
      split<S>(d, reinterpret_cast<Record<S>*>(d.records), 0, d.n, next, poll);
    });
    return data;
  }

  u64 ncol() const { return d_->p; }
  bool in_file() const { return d_->storage.in_file(); }

  // Whether `reference` has the shape of the rows indexed.
  bool fits_shape(const ReferenceProvider& reference) const {
    return reference.nrow() == d_->n && reference.ncol() == d_->p;
  }

  // Whether `reference` holds the rows indexed (same shape, the same
  // fingerprint over every value), read `read_rows` rows at a time: then
  // this index serves its searches as one built anew would.
  bool indexes(ReferenceProvider& reference, u64 read_rows) const {
    if (!fits_shape(reference)) return false;
    read_rows = std::max<u64>(1, read_rows);
    std::vector<double> block;  // rc x p, column-major, ld rc
    u64 sum = 0;
    for (u64 rs = 0; rs < d_->n; rs += read_rows) {
      const u64 rc = std::min(read_rows, d_->n - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 c = 0; c < d_->p; ++c) {
        for (u64 r = 0; r < rc; ++r) {
          sum += fingerprint(block[c * rc + r], (rs + r) * d_->p + c);
        }
      }
    }
    return sum == d_->fingerprint;
  }

  // The k nearest rows of query row q (p values, contiguous) other than
  // reference row `self` (~0 for none), by working distance, ties by
  // reference row, into best[0, k) in that order, 0-based reference rows.
  // The caller makes sure at least k rows are available. Returns the rows
  // compared, a measure of the work done.
  template <u64 P>
  u64 nearest(const double* q, u64 self, u64 k, Candidate* best) const {
    const u64 p = P == 0 ? d_->p : P;
    const u64 stride = p + 1;
    const double* records = d_->records;
    const Node* nodes = d_->nodes;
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
          const double* record = records + i * stride;
          const u64 row = static_cast<u64>(record[p]);
          if (row == self) continue;
          const Candidate c{direct_squared_distance(q, record, p), row};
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

  // The leaf that a descent from the root reaches for query row q, taking
  // at each node the child whose box is nearer (the left on a tie). Leaves
  // are numbered in the order of the ordered copy, so query rows searched
  // in the order of their leaves move through the copy in its order.
  template <u64 P>
  u64 leaf_of(const double* q) const {
    const Node* nodes = d_->nodes;
    u64 at = 0;
    while (nodes[at].left != 0) {
      const Node& node = nodes[at];
      at = box_distance<P>(q, node.right) < box_distance<P>(q, node.left)
               ? node.right
               : node.left;
    }
    return at;
  }

  // Calls visit(reference row, working distance) for every row within
  // `threshold` of query row q (working distance at most threshold), other
  // than reference row `self` (~0 for none), in no particular order.
  // Returns the rows compared.
  template <u64 P, class Visit>
  u64 within(const double* q, u64 self, double threshold, Visit&& visit) const {
    const u64 p = P == 0 ? d_->p : P;
    const u64 stride = p + 1;
    const double* records = d_->records;
    const Node* nodes = d_->nodes;
    u64 compared = 0;
    u32 stack[kMaxDepth];
    u64 top = 0;
    if (box_distance<P>(q, 0) <= threshold) stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes[stack[--top]];
      if (node.left == 0) {
        compared += node.end - node.begin;
        for (u64 i = node.begin; i < node.end; ++i) {
          const double* record = records + i * stride;
          const double d = direct_squared_distance(q, record, p);
          if (d > threshold) continue;
          const u64 row = static_cast<u64>(record[p]);
          if (row != self) visit(row, d);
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
  using Node = Data::Node;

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
  // Elements moved between polls while a node's rows are split.
  static constexpr u64 kPollElements = u64{1} << 22;

  struct Pending {
    u32 node;
    double bound;
  };

  // One row of the ordered copy: S - 1 values, then its reference row.
  template <u64 S>
  struct Record {
    double v[S];
  };

  // Calls f with the record size s (2 to kMaxCols + 1) as a constant.
  template <u64 S = 2, class F>
  static void with_record_size(u64 s, F&& f) {
    if constexpr (S <= kMaxCols + 1) {
      if (s == S) {
        f(std::integral_constant<u64, S>{});
      } else {
        with_record_size<S + 1>(s, f);
      }
    }
  }

  // Nodes of a tree over n rows: each node of more than kLeafRows rows
  // splits into halves. Sizes at one depth differ by at most one, so a few
  // sizes are counted, each once.
  static u64 node_count(u64 n) {
    std::vector<std::pair<u64, u64>> counted;  // (rows, nodes)
    return node_count(n, counted);
  }
  static u64 node_count(u64 n, std::vector<std::pair<u64, u64>>& counted) {
    if (n <= kLeafRows) return 1;
    for (const auto& size : counted) {
      if (size.first == n) return size.second;
    }
    const u64 count =
        1 + node_count(n / 2, counted) + node_count(n - n / 2, counted);
    counted.push_back({n, count});
    return count;
  }

  // A value's part in the fingerprint: its bits mixed with its place
  // (row * p + column), summed over all, whatever order they are read in.
  static u64 fingerprint(double value, u64 place) {
    u64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return mix(bits ^ mix(place + 0x9e3779b97f4a7c15u));
  }
  static u64 mix(u64 x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return x ^ (x >> 31);
  }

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
    const double* lo = d_->boxes + node * 2 * p;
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

  // Every row, with its reference row, into d.records in original order,
  // and the fingerprint; false where a value is not finite or too large.
  template <class Poll>
  static bool read(Data& d, ReferenceProvider& reference, u64 read_rows,
                   Poll& poll) {
    const u64 stride = d.p + 1;
    std::vector<double> block;  // rc x p, column-major, ld rc
    u64 sum = 0;
    for (u64 rs = 0; rs < d.n; rs += read_rows) {
      poll();
      const u64 rc = std::min(read_rows, d.n - rs);
      reference.read_unshifted_block(rs, rc, block);
      for (u64 c = 0; c < d.p; ++c) {
        const double* column = block.data() + c * rc;
        for (u64 r = 0; r < rc; ++r) {
          // Also false for NaN.
          if (!(std::fabs(column[r]) <= kMaxMagnitude)) return false;
          d.records[(rs + r) * stride + c] = column[r];
          sum += fingerprint(column[r], (rs + r) * d.p + c);
        }
      }
      for (u64 r = 0; r < rc; ++r) {
        d.records[(rs + r) * stride + d.p] = static_cast<double>(rs + r);
      }
    }
    d.fingerprint = sum;
    return true;
  }

  // Makes node `next` of records[begin, end) and its subtree, moving the
  // records into leaf order; returns its number. Each split is at the
  // median of the box's widest column (ties by reference row), so the tree
  // stays balanced whatever the data (duplicates included).
  template <u64 S, class Poll>
  static u32 split(Data& d, Record<S>* records, u64 begin, u64 end, u32& next,
                   Poll& poll) {
    constexpr u64 p = S - 1;
    const u32 id = next++;
    d.nodes[id] = {begin, end, 0, 0};
    double* lo = d.boxes + u64{id} * 2 * p;
    double* hi = lo + p;
    std::fill(lo, lo + p, HUGE_VAL);
    std::fill(hi, hi + p, -HUGE_VAL);
    for (u64 i = begin; i < end; ++i) {
      for (u64 c = 0; c < p; ++c) {
        lo[c] = std::min(lo[c], records[i].v[c]);
        hi[c] = std::max(hi[c], records[i].v[c]);
      }
    }
    if (end - begin <= kLeafRows) return id;
    u64 widest = 0;
    for (u64 c = 1; c < p; ++c) {
      if (hi[c] - lo[c] > hi[widest] - lo[widest]) widest = c;
    }
    const u64 middle = begin + (end - begin) / 2;
    select(records + begin, end - begin, middle - begin, widest, poll);
    const u32 left = split<S>(d, records, begin, middle, next, poll);
    const u32 right = split<S>(d, records, middle, end, next, poll);
    d.nodes[id].left = left;
    d.nodes[id].right = right;
    return id;
  }

  // Puts the record of rank `nth` (by column c, ties by reference row) at
  // a[nth], the smaller ones before it and the larger after: quickselect
  // with Hoare's partition, whose two scans run from the ends inward, so
  // an index in a file larger than memory is read and written in order.
  // Keys are distinct (the reference row breaks ties), so a median-of-three
  // pivot leaves rows on both sides; after too many rounds (an adversarial
  // order) std::nth_element finishes within its bound.
  template <u64 S, class Poll>
  static void select(Record<S>* a, u64 n, u64 nth, u64 c, Poll& poll) {
    const auto less = [c](const Record<S>& x, const Record<S>& y) {
      return x.v[c] < y.v[c] || (x.v[c] == y.v[c] && x.v[S - 1] < y.v[S - 1]);
    };
    u64 lo = 0;
    u64 hi = n;
    u64 rounds = 0;
    u64 moved = 0;
    while (hi - lo > 16) {
      if (++rounds > 64) {
        std::nth_element(a + lo, a + nth, a + hi, less);
        return;
      }
      const Record<S>& x = a[lo];
      const Record<S>& y = a[lo + (hi - lo) / 2];
      const Record<S>& z = a[hi - 1];
      const Record<S> pivot = less(x, y)
                                  ? (less(y, z) ? y : (less(x, z) ? z : x))
                                  : (less(x, z) ? x : (less(y, z) ? z : y));
      u64 i = lo;
      u64 j = hi - 1;
      while (true) {
        while (less(a[i], pivot)) ++i;
        while (less(pivot, a[j])) --j;
        if (i >= j) break;
        std::swap(a[i], a[j]);
        ++i;
        --j;
        if (++moved % kPollElements == 0) poll();
      }
      // [lo, j] holds no key above the pivot, [j + 1, hi) none below.
      if (nth <= j) {
        hi = j + 1;
      } else {
        lo = j + 1;
      }
    }
    std::sort(a + lo, a + hi, less);
  }

  const Data* d_;
};

}  // namespace

#endif
