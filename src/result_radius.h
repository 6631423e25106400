// The radius results: matches stored as the results hold them, and the
// in-memory result's R vectors (the streamed result's way into its outputs
// is in result_radius_spool.h). The drivers hand over plain counts and
// working-distance matches; every R allocation of a radius result is made
// here.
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

// The matches of finished query blocks as the results hold them: 1-based
// reference rows (Row: int, or double where rows exceed the integer range)
// and, unless left out, reported distances, query row after query row.
// Stored in chunks that double in size up to a cap, so appending never
// moves what is already stored and the unused tail is at most one chunk.
// `limit` bounds the matches held: appending beyond it is the caller's
// error (the spool of the streamed search empties it first).
template <class Row>
class MatchChunks {
 public:
  explicit MatchChunks(bool keep_distances = true, u64 limit = ~u64{0})
      : keep_distances_(keep_distances), limit_(std::max<u64>(limit, 1)) {}

  void append(const Match* matches, u64 n, int metric) {
    append_with(n, [&](u64 m, Row& row, double& distance) {
      row = static_cast<Row>(matches[m].row + 1);
      distance = reported_distance(matches[m].distance, metric);
    });
  }

  // Appends n matches, get(m, row, distance) filling in the m-th.
  template <class Get>
  void append_with(u64 n, Get&& get) {
    u64 done = 0;
    while (done < n) {
      if (current_ == chunks_.size()) add_chunk();
      Chunk& chunk = chunks_[current_];
      const u64 take = std::min<u64>(n - done, chunk.limit - chunk.used);
      Row* index = chunk.index.get() + chunk.used;
      double* distance =
          keep_distances_ ? chunk.distance.get() + chunk.used : nullptr;
      double ignored = 0.0;
      for (u64 m = 0; m < take; ++m) {
        get(done + m, index[m], distance != nullptr ? distance[m] : ignored);
      }
      chunk.used += take;
      done += take;
      size_ += take;
      if (chunk.used == chunk.limit) ++current_;
    }
  }

  u64 size() const { return size_; }
  // Matches that fit before `limit` is reached.
  u64 room() const { return limit_ - size_; }

  // Calls run(index, distance, n) for each chunk's matches in order
  // (distance null when distances are left out).
  template <class Run>
  void for_each_run(Run&& run) const {
    for (const Chunk& chunk : chunks_) {
      if (chunk.used == 0) break;
      run(chunk.index.get(), keep_distances_ ? chunk.distance.get() : nullptr,
          chunk.used);
    }
  }

  // Forgets the stored matches and keeps the chunks for the next ones.
  void clear() {
    for (Chunk& chunk : chunks_) chunk.used = 0;
    current_ = 0;
    size_ = 0;
  }

  // Copies every match into index[0 .. size()) and distance[0 .. size())
  // and releases each chunk as soon as it is copied, so that the copy adds
  // at most one chunk to the memory the stored matches already take.
  void move_to(Row* index, double* distance) {
    for (Chunk& chunk : chunks_) {
      index =
          std::copy(chunk.index.get(), chunk.index.get() + chunk.used, index);
      distance = std::copy(chunk.distance.get(),
                           chunk.distance.get() + chunk.used, distance);
      chunk.index.reset();
      chunk.distance.reset();
    }
    chunks_.clear();
    current_ = 0;
    size_ = 0;
  }

 private:
  // 12 bytes per match (int rows and distances): 48 KiB for the first
  // chunk, 12 MiB at most.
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
    Buffer<Row> index;        // limit 1-based reference rows
    Buffer<double> distance;  // limit reported distances, or none
  };

  void add_chunk() {
    const u64 held = chunks_.empty() ? 0 : allocated_;
    const u64 wanted = chunks_.empty()
                           ? kFirstChunk
                           : std::min(2 * chunks_.back().limit, kLargestChunk);
    const u64 limit = std::max<u64>(1, std::min(wanted, limit_ - held));
    chunks_.push_back(
        Chunk{limit, 0, allocate<Row>(limit),
              keep_distances_ ? allocate<double>(limit) : Buffer<double>()});
    allocated_ = held + limit;
  }

  bool keep_distances_;
  u64 limit_;
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0;  // first chunk with room
  u64 size_ = 0;
  u64 allocated_ = 0;  // matches the chunks hold together
};

inline u64 total_matches(const Rcpp::NumericVector& offsets) {
  return static_cast<u64>(offsets[offsets.size() - 1]) - 1;
}

// The in-memory radius result list. Every R vector of it is allocated here,
// once the search is over and the sizes are known; the matches then move
// in chunk by chunk, so the peak is about twice the result.
inline SEXP in_memory_radius_result(const std::vector<int>& counts,
                                    MatchChunks<int>& matches, u64 n_ref,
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
