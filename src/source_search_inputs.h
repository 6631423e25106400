// What every search operation builds first, in this order: the metric
// check, the reference provider, the query provider and the reference cache.
#ifndef ORLIVO_SOURCE_SEARCH_INPUTS_H
#define ORLIVO_SOURCE_SEARCH_INPUTS_H

#include "source_query_provider.h"
#include "source_reference_cache.h"

namespace {

struct SearchInputs {
  std::unique_ptr<ReferenceProvider> reference;
  std::unique_ptr<QueryProvider> query;
  ReferenceCache cache;  // one value per reference row, filled by the walk
};

inline SearchInputs make_search_inputs(SEXP x, SEXP ref_cache, int metric,
                                       SEXP query, SEXP query_matrix) {
  prepare_r_calls();
  check_metric_code(metric);
  SearchInputs inputs;
  inputs.reference = make_reference_provider(x);
  inputs.query = make_query_provider(x, query, query_matrix);
  inputs.cache = ReferenceCache(*inputs.reference, metric, ref_cache);
  return inputs;
}

// Runs what a search does after make_search_inputs. The reference's checks
// run as its blocks are read, after the argument and output checks and
// the first query block's: where the search stops on an error before the
// whole reference was checked, the rest is checked first, so that a bad
// reference is the error reported, whatever else is wrong too.
template <class Body>
SEXP reference_errors_first(SearchInputs& in, Body&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    in.cache.check_rest();
    throw;
  }
}

}  // namespace

#endif
