// The radius results: matches as R vectors (in memory) or written into
// big.matrix outputs as each query block finishes (streamed). The drivers
// hand over plain counts and working-distance matches; every R allocation
// of a radius result is made here.
#ifndef ORLIVO_RESULT_RADIUS_H
#define ORLIVO_RESULT_RADIUS_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "engine_metric.h"
#include "engine_page_buffer.h"
#include "engine_radius_collect.h"
#include "result_writers.h"
#include "routine_r_calls.h"

namespace {

// The one loop that turns matches as the drivers find them into what the
// results hold: put(m, 1-based reference row, reported distance) for each
// of the n matches, in order.
template <class Put>
inline void deliver_matches(const Match* matches, u64 n, int metric,
                            Put&& put) {
  for (u64 m = 0; m < n; ++m) {
    put(m, matches[m].row + 1, reported_distance(matches[m].distance, metric));
  }
}

// Start positions of every query row's matches: 1-based, n_query + 1
// doubles (exact up to 2^53 matches), the last one being total + 1.
inline Rcpp::NumericVector make_match_offsets(const std::vector<int>& counts) {
  Rcpp::NumericVector offsets(
      new_r_vector(REALSXP, static_cast<R_xlen_t>(counts.size() + 1)));
  double running = 1.0;
  for (std::size_t q = 0; q < counts.size(); ++q) {
    offsets[q] = running;
    running += static_cast<double>(counts[q]);
  }
  offsets[counts.size()] = running;
  return offsets;
}

// The matches of finished query blocks as the in-memory result holds them:
// 1-based reference rows and reported distances, query row after query row.
// Stored in chunks that double in size up to a cap, so appending never
// moves what is already stored and the unused tail is at most one chunk.
class MatchChunks {
 public:
  void append(const Match* matches, u64 n, int metric) {
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().used == chunks_.back().limit) {
        add_chunk();
      }
      Chunk& chunk = chunks_.back();
      const u64 take = std::min<u64>(n, chunk.limit - chunk.used);
      int* index = chunk.index.get() + chunk.used;
      double* distance = chunk.distance.get() + chunk.used;
      deliver_matches(matches, take, metric,
                      [&](u64 m, u64 row, double reported) {
                        index[m] = static_cast<int>(row);
                        distance[m] = reported;
                      });
      chunk.used += take;
      matches += take;
      n -= take;
      size_ += take;
    }
  }

  u64 size() const { return size_; }

  // Copies every match into index[0 .. size()) and distance[0 .. size())
  // and releases each chunk as soon as it is copied, so that the copy adds
  // at most one chunk to the memory the stored matches already take.
  void move_to(int* index, double* distance) {
    for (Chunk& chunk : chunks_) {
      index =
          std::copy(chunk.index.get(), chunk.index.get() + chunk.used, index);
      distance = std::copy(chunk.distance.get(),
                           chunk.distance.get() + chunk.used, distance);
      chunk.index.reset();
      chunk.distance.reset();
    }
    chunks_.clear();
    size_ = 0;
  }

 private:
  // 12 bytes per match: 48 KiB for the first chunk, 12 MiB at most.
  static constexpr u64 kFirstChunk = u64{1} << 12;
  static constexpr u64 kLargestChunk = u64{1} << 20;

  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  template <class T>
  using Buffer = std::unique_ptr<T[], FreeDeleter>;

  // n uninitialised elements; buffers of whole huge pages are aligned to
  // them and advised to use them.
  template <class T>
  static Buffer<T> allocate(u64 n) {
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
#if defined(__linux__)
    if (bytes >= kHugePage && posix_memalign(&p, kHugePage, bytes) == 0) {
      advise_huge_pages(p, bytes);
      return Buffer<T>(static_cast<T*>(p));
    }
#endif
    p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return Buffer<T>(static_cast<T*>(p));
  }

  struct Chunk {
    u64 limit;                // matches the chunk holds
    u64 used;                 // matches stored
    Buffer<int> index;        // limit 1-based reference rows
    Buffer<double> distance;  // limit reported distances
  };

  void add_chunk() {
    const u64 limit = chunks_.empty()
                          ? kFirstChunk
                          : std::min(2 * chunks_.back().limit, kLargestChunk);
    chunks_.push_back(
        Chunk{limit, 0, allocate<int>(limit), allocate<double>(limit)});
  }

  std::vector<Chunk> chunks_;
  u64 size_ = 0;
};

// Writes each finished query block's matches into the outputs, so the rows
// of completed blocks survive a later failure or interrupt.
class StreamingRadiusResult {
 public:
  StreamingRadiusResult(const Rcpp::NumericVector& offsets,
                        IntegerCompatibleWriterBase& index,
                        DistanceWriter* distance, int metric)
      : offsets_(offsets),
        index_(index),
        distance_(distance),
        metric_(metric) {}

  void operator()(u64 qs, u64 qc, const Match* matches, const u64* slice) {
    for (u64 qi = 0; qi < qc; ++qi) {
      const u64 first = static_cast<u64>(offsets_[qs + qi]) - 1;
      deliver_matches(matches + slice[qi], slice[qi + 1] - slice[qi], metric_,
                      [&](u64 m, u64 row, double distance) {
                        index_.write(first + m, 0, row);
                        if (distance_ != nullptr) {
                          distance_->write(first + m, 0, distance);
                        }
                      });
    }
  }

 private:
  const Rcpp::NumericVector& offsets_;
  IntegerCompatibleWriterBase& index_;
  DistanceWriter* distance_;
  int metric_;
};

inline u64 total_matches(const Rcpp::NumericVector& offsets) {
  return static_cast<u64>(offsets[offsets.size() - 1]) - 1;
}

// The in-memory radius result list. Every R vector of it is allocated here,
// once the search is over and the sizes are known; the matches then move
// in chunk by chunk, so the peak is about twice the result.
inline SEXP in_memory_radius_result(const std::vector<int>& counts,
                                    MatchChunks& matches, u64 n_ref,
                                    u64 n_query) {
  const R_xlen_t total = static_cast<R_xlen_t>(matches.size());
  Rcpp::NumericVector offsets = make_match_offsets(counts);
  Rcpp::IntegerVector n_match(new_r_integers(counts));
  // Left unfilled: the copy below writes every cell, and pages first
  // touched by it fault once per huge page.
  Rcpp::IntegerVector index(
      r_protected([&] { return Rf_allocVector(INTSXP, total); }));
  Rcpp::NumericVector distance(
      r_protected([&] { return Rf_allocVector(REALSXP, total); }));
  advise_huge_pages(index.begin(), total * sizeof(int));
  advise_huge_pages(distance.begin(), total * sizeof(double));
  matches.move_to(index.begin(), distance.begin());
  return new_r_list({{"index", index},
                     {"distance", distance},
                     {"offset", offsets},
                     {"n_match", n_match},
                     {"n_ref", static_cast<double>(n_ref)},
                     {"n_query", static_cast<double>(n_query)}});
}

}  // namespace

#endif
