// The shared-nearest-neighbour graph of neighbour lists: for every row, the
// rows whose lists share a row with its own list, and the weight of each
// such pair, as the columns of a symmetric compressed sparse matrix.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "operations.h"

namespace {

// The lists holding each row, grouped by that row: hosts_[start_[m] ..
// start_[m + 1]) are the rows (0-based) whose lists contain row m, in
// ascending order, and ranks_ the position of m in each of those lists.
class ListMembership {
 public:
  // lists: n x size, column-major, leading dimension n; 1-based rows.
  ListMembership(const int* lists, std::size_t n, std::size_t size)
      : start_(n + 1, 0), hosts_(n * size), ranks_(n * size) {
    for (std::size_t e = 0; e < n * size; ++e) {
      const int m = lists[e];
      if (m < 1 || static_cast<std::size_t>(m) > n) {
        Rcpp::stop("Neighbour lists hold a row outside 1 to %i",
                   static_cast<int>(n));
      }
      ++start_[static_cast<std::size_t>(m)];
    }
    for (std::size_t m = 0; m < n; ++m) start_[m + 1] += start_[m];
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t host = 0; host < n; ++host) {
      for (std::size_t c = 0; c < size; ++c) {
        const std::size_t m = static_cast<std::size_t>(lists[c * n + host]) - 1;
        hosts_[next[m]] = static_cast<int>(host);
        ranks_[next[m]] = static_cast<int>(c);
        ++next[m];
      }
    }
  }

  std::size_t begin(std::size_t m) const { return start_[m]; }
  std::size_t end(std::size_t m) const { return start_[m + 1]; }
  int host(std::size_t e) const { return hosts_[e]; }
  int rank(std::size_t e) const { return ranks_[e]; }

 private:
  std::vector<std::size_t> start_;
  std::vector<int> hosts_;
  std::vector<int> ranks_;
};

}  // namespace

SEXP snn_graph_impl(SEXP lists, int type, double prune) {
  if (TYPEOF(lists) != INTSXP || !Rf_isMatrix(lists)) {
    Rcpp::stop("Neighbour lists must be an integer matrix");
  }
  if (type != 1 && type != 2) Rcpp::stop("Unsupported SNN weight type");
  Rcpp::IntegerMatrix m(lists);
  const std::size_t n = static_cast<std::size_t>(m.nrow());
  const std::size_t size = static_cast<std::size_t>(m.ncol());
  if (size < 1) Rcpp::stop("Neighbour lists must have at least one column");
  const ListMembership membership(m.begin(), n, size);
  const double k = static_cast<double>(size) - 1.0;

  // Per other row j of the current column: the smallest rank sum of a row
  // shared with it (type 1) or the count of shared rows (type 2); `seen`
  // holds the column that last touched j, so nothing is reset per column.
  std::vector<int> best(n);
  std::vector<int> shared(n);
  std::vector<int> seen(n, -1);
  std::vector<int> touched;
  std::vector<int> rows;  // 0-based rows of the entries, column after column
  std::vector<double> weights;
  Rcpp::IntegerVector p(n + 1);
  p[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4096 == 0) Rcpp::checkUserInterrupt();
    const int self = static_cast<int>(i);
    for (std::size_t c = 0; c < size; ++c) {
      const std::size_t member = static_cast<std::size_t>(m(i, c)) - 1;
      for (std::size_t e = membership.begin(member); e < membership.end(member);
           ++e) {
        const int j = membership.host(e);
        if (j == self) continue;
        const int sum = static_cast<int>(c) + membership.rank(e);
        if (seen[j] != self) {
          seen[j] = self;
          best[j] = sum;
          shared[j] = 1;
          touched.push_back(j);
        } else {
          best[j] = std::min(best[j], sum);
          ++shared[j];
        }
      }
    }
    std::sort(touched.begin(), touched.end());
    for (const int j : touched) {
      const double w =
          type == 1 ? k - best[j] / 2.0
                    : shared[j] / (2.0 * static_cast<double>(size) - shared[j]);
      if (w > prune) {
        rows.push_back(j);
        weights.push_back(w);
      }
    }
    touched.clear();
    if (rows.size() >
        static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      Rcpp::stop("A sparse matrix cannot hold more than 2147483647 entries");
    }
    p[i + 1] = static_cast<int>(rows.size());
  }
  Rcpp::IntegerVector i_out(rows.begin(), rows.end());
  Rcpp::NumericVector x_out(weights.begin(), weights.end());
  return Rcpp::List::create(Rcpp::Named("p") = p, Rcpp::Named("i") = i_out,
                            Rcpp::Named("x") = x_out);
}
