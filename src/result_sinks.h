// Where the k-NN driver hands each finished query row: R matrices, or
// big.matrix outputs through writers. Both make row numbers 1-based and
// report distances (the square root for the Euclidean metric).
#ifndef ORLIVO_RESULT_SINKS_H
#define ORLIVO_RESULT_SINKS_H

#include "engine_metric.h"
#include "result_writers.h"
#include "routine_r_calls.h"

namespace {

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // indices: k 0-based reference rows, nearest first; distances: their
  // working distances. Called once per query row, in ascending row order.
  virtual void consume(u64 query_row, const u64* indices,
                       const double* distances, u64 k) = 0;
};

// Fills an n_query x k integer index matrix and a double distance matrix.
// The operation guarantees n_query and every reference row fit an R int.
class InMemorySink final : public ResultSink {
 public:
  InMemorySink(u64 n_query, int k, int metric)
      : metric_(metric),
        n_query_(n_query),
        index_(make_matrix<INTSXP>(n_query, k)),
        distance_(make_matrix<REALSXP>(n_query, k)) {}

  void consume(u64 query_row, const u64* indices, const double* distances,
               u64 k) override {
    int* index = index_.begin();
    double* distance = distance_.begin();
    for (u64 c = 0; c < k; ++c) {
      // size_t: n_query * k can exceed INT_MAX.
      const u64 cell = c * n_query_ + query_row;
      index[cell] = static_cast<int>(indices[c] + 1);
      distance[cell] = reported_distance(distances[c], metric_);
    }
  }

  SEXP index() const { return index_; }
  SEXP distance() const { return distance_; }

 private:
  template <int RType>
  static Rcpp::Vector<RType> make_matrix(u64 rows, int cols) {
    return Rcpp::Vector<RType>(
        new_r_matrix(RType, static_cast<int>(rows), cols));
  }

  int metric_;
  u64 n_query_;
  Rcpp::IntegerVector index_;
  Rcpp::NumericVector distance_;
};

// Writes each row into the caller's outputs as soon as it is finished, so
// rows of completed blocks survive a later failure or interrupt.
class StreamingSink final : public ResultSink {
 public:
  StreamingSink(int metric, std::unique_ptr<IntegerCompatibleWriterBase> index,
                std::unique_ptr<DistanceWriter> distance)
      : metric_(metric),
        index_writer_(std::move(index)),
        distance_writer_(std::move(distance)) {}

  void consume(u64 query_row, const u64* indices, const double* distances,
               u64 k) override {
    for (u64 c = 0; c < k; ++c) {
      index_writer_->write(query_row, c, indices[c] + 1);
      if (distance_writer_) {
        distance_writer_->write(query_row, c,
                                reported_distance(distances[c], metric_));
      }
    }
  }

  // Makes every row consumed so far reach the outputs.
  void flush() {
    index_writer_->flush();
    if (distance_writer_) distance_writer_->flush();
  }

 private:
  int metric_;
  std::unique_ptr<IntegerCompatibleWriterBase> index_writer_;
  std::unique_ptr<DistanceWriter> distance_writer_;
};

}  // namespace

#endif
