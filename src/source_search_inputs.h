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
  std::vector<double> cache;  // one value per reference row, validated
};

inline SearchInputs make_search_inputs(SEXP x, SEXP ref_cache, int metric,
                                       SEXP query, SEXP query_matrix) {
  prepare_r_calls();
  check_metric_code(metric);
  SearchInputs inputs;
  inputs.reference = make_reference_provider(x);
  inputs.query = make_query_provider(x, query, query_matrix);
  inputs.cache = resolve_reference_cache(*inputs.reference, metric, ref_cache);
  return inputs;
}

}  // namespace

#endif
