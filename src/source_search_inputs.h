// What every search operation builds first, in this order: the metric
// check, the reference provider, the query provider and the reference cache.
#ifndef ORLIVO_SOURCE_SEARCH_INPUTS_H
#define ORLIVO_SOURCE_SEARCH_INPUTS_H

#include "source_memory.h"
#include "source_query_provider.h"
#include "source_reference_cache.h"

namespace {

// The memory that query blocks may take where the reference does not fit
// in the page cache: the option `Orlivo.query_block_budget` in bytes, 512
// MiB where it is unset; 0 keeps query blocks at the block size.
inline u64 query_block_budget_option() {
  constexpr double kDefault = 536870912.0;
  SEXP value = Rf_GetOption1(Rf_install("Orlivo.query_block_budget"));
  if (Rf_isNull(value)) return static_cast<u64>(kDefault);
  const bool number = (TYPEOF(value) == REALSXP || TYPEOF(value) == INTSXP) &&
                      Rf_xlength(value) == 1;
  const double bytes = number ? Rf_asReal(value) : NAN;
  // No machine has 2^60 bytes; the bound keeps the cast defined.
  if (!(bytes >= 0.0 && bytes <= 0x1p60)) {
    Rcpp::stop(
        "Option `Orlivo.query_block_budget` must be a single non-negative "
        "number of bytes");
  }
  return static_cast<u64>(bytes);
}

// Whether the reference's rows are read from a file larger than the memory
// the page cache may take: every pass over it then reads the disk.
inline bool larger_than_memory(const ReferenceProvider& reference) {
  if (reference.file_read_rows() == 0) return false;
  const double available = memory_available_bytes();
  return available > 0.0 &&
         static_cast<double>(reference.stored_bytes()) > available;
}

// Where the reference is larger than memory, each query block reads the
// whole file from the disk: query blocks grow within the budget so that it
// is read fewer times. Returns whether it is. The option is checked on
// every search, whatever the reference.
inline bool set_query_block_budget(ReferenceProvider& reference) {
  const u64 budget = query_block_budget_option();
  if (!larger_than_memory(reference)) return false;
  reference.set_query_block_budget(budget);
  return true;
}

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
  // A file larger than memory is read straight from the disk, ahead of use
  // (see DiskReads).
  if (set_query_block_budget(*inputs.reference)) {
    inputs.reference->read_from_disk();
  }
  inputs.query = make_query_provider(x, query, query_matrix);
  inputs.cache = make_reference_cache(*inputs.reference, metric, ref_cache);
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
