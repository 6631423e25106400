// The library's face towards R: one call wrapper per operation and the
// routine table registered when R loads the library.
//
// The wrappers follow Rcpp's export glue (RNG scope, failures turned into R
// conditions, interrupts into R's interrupt), written by hand for two
// reasons: scalar arguments are converted in a fixed order, last parameter
// first, so that when several are bad the error names the last one whatever
// order a compiler evaluates call arguments in; and the condition's call is
// the call of the R function that used .Call, which Rcpp's glue does not
// find from inside the routine.
#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdint>

#include "engine_error.h"
#include "operations.h"

namespace {

// Settings of this process that the internal routines below change: the
// reference block cap that every search's routine passes on (see
// BlockSizes; the parallel searches' workers set it), and whether
// single-precision products are allowed.
unsigned long long reference_block_cap_rows = 0;
bool single_products = true;
int spatial_index = 1;

// block_size arrives as a double and is truncated towards zero. Values
// without a meaningful unsigned conversion get a defined one: negative and
// NaN become 0 (which the searches reject or treat as 1), and values of
// 2^64 or more saturate.
unsigned long long as_block_size(SEXP value) {
  const double v = Rcpp::as<double>(value);
  if (!(v >= 0.0)) return 0;
  if (v >= 18446744073709551616.0) return ~0ULL;
  return static_cast<unsigned long long>(v);
}

// The call of the R function whose body ran .Call (NULL at top level).
// sys.calls() only sees the frames below the environment it is evaluated
// from, so it runs inside a fresh closure called from here: the closure's
// own call comes last, the innermost R function before it.
SEXP calling_function_call() {
  Rcpp::Shield<SEXP> body(Rf_lang1(Rf_install("sys.calls")));
  Rcpp::Shield<SEXP> make(Rf_lang3(Rf_install("function"), R_NilValue, body));
  Rcpp::Shield<SEXP> closure(Rf_eval(make, R_BaseEnv));
  Rcpp::Shield<SEXP> invoke(Rf_lang1(closure));
  Rcpp::Shield<SEXP> calls(Rf_eval(invoke, R_GlobalEnv));
  const R_xlen_t n = Rf_xlength(calls);
  return n >= 2 ? CAR(Rf_nthcdr(calls, static_cast<int>(n - 2))) : R_NilValue;
}

// list(message, call, cppstack) with class c(<demangled exception type>,
// "C++Error", "error", "condition").
template <typename Exception>
SEXP exception_condition(const Exception& ex, bool include_call) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue;
  SEXP cppstack = R_NilValue;
  if (include_call) {
    call = shelter(calling_function_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
  SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

// The condition of an Rcpp::exception, as Rcpp's glue makes it.
SEXP rcpp_exception_condition(Rcpp::exception& ex) {
  ex.copy_stack_trace_to_r();
  return exception_condition(ex, ex.include_call());
}

// Runs one routine body inside Rcpp's RNG scope and hands every failure
// to R. R's own non-local exits (stop, interrupt, resumed jumps) happen
// only after the body's C++ objects are gone.
template <typename Body>
SEXP call_routine(Body&& body) {
  static SEXP stop_sym = Rf_install("stop");
  enum Outcome { kNone, kInterrupt, kCondition, kLongjump };
  Outcome outcome = kNone;
  SEXP condition = R_NilValue;
  int nprot = 0;
  try {
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = body();
    return result;
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = kInterrupt;
  } catch (Rcpp::LongjumpException& ex) {
    outcome = kLongjump;
    condition = ex.token;
  } catch (orlivo::EngineError& ex) {
    // The engine's failures become the conditions that Rcpp::stop raises
    // elsewhere in the library (class "Rcpp::exception"), which callers
    // match.
    outcome = kCondition;
    Rcpp::exception as_rcpp(ex.what());
    condition = PROTECT(rcpp_exception_condition(as_rcpp));
    ++nprot;
  } catch (Rcpp::exception& ex) {
    outcome = kCondition;
    condition = PROTECT(rcpp_exception_condition(ex));
    ++nprot;
  } catch (std::exception& ex) {
    outcome = kCondition;
    condition = PROTECT(exception_condition(ex, true));
    ++nprot;
  } catch (...) {
    outcome = kCondition;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++nprot;
  }
  if (outcome == kInterrupt) Rf_onintr();
  if (outcome == kCondition) {
    SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
    ++nprot;
    Rf_eval(expr, R_BaseEnv);
  }
  if (outcome == kLongjump) Rcpp::internal::resumeJump(condition);
  UNPROTECT(nprot);
  return R_NilValue;
}

}  // namespace

extern "C" SEXP _Orlivo_knn_prepare_bigmatrix_impl(SEXP x, SEXP metricSEXP,
                                                   SEXP validateSEXP) {
  return call_routine([&]() -> SEXP {
    const bool validate = Rcpp::as<bool>(validateSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return knn_prepare_bigmatrix_impl(x, metric, validate);
  });
}

extern "C" SEXP _Orlivo_knn_bigmatrix_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP kSEXP, SEXP block_sizeSEXP, SEXP exclude_selfSEXP, SEXP progressSEXP) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const int k = Rcpp::as<int>(kSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return knn_bigmatrix_impl(x, ref_cache, metric, query, query_matrix, k,
                              block_size, reference_block_cap_rows,
                              exclude_self, progress);
  });
}

extern "C" SEXP _Orlivo_knn_stream_bigmatrix_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP xpIndex, SEXP xpDistance, SEXP kSEXP, SEXP block_sizeSEXP,
    SEXP exclude_selfSEXP, SEXP progressSEXP) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const int k = Rcpp::as<int>(kSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return knn_stream_bigmatrix_impl(
        x, ref_cache, metric, query, query_matrix, xpIndex, xpDistance, k,
        block_size, reference_block_cap_rows, exclude_self, progress);
  });
}

extern "C" SEXP _Orlivo_count_within_radius_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP radiusSEXP, SEXP block_sizeSEXP, SEXP exclude_selfSEXP,
    SEXP progressSEXP) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const double radius = Rcpp::as<double>(radiusSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return count_within_radius_impl(
        x, ref_cache, metric, query, query_matrix, radius, block_size,
        reference_block_cap_rows, exclude_self, progress);
  });
}

extern "C" SEXP _Orlivo_radius_bigmatrix_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP radiusSEXP, SEXP block_sizeSEXP, SEXP exclude_selfSEXP,
    SEXP sort_matchesSEXP, SEXP progressSEXP) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool sort_matches = Rcpp::as<bool>(sort_matchesSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const double radius = Rcpp::as<double>(radiusSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return radius_bigmatrix_impl(x, ref_cache, metric, query, query_matrix,
                                 radius, block_size, reference_block_cap_rows,
                                 exclude_self, sort_matches, progress);
  });
}

extern "C" SEXP _Orlivo_radius_stream_bigmatrix_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP xpIndex, SEXP xpDistance, SEXP xpOffset, SEXP radiusSEXP,
    SEXP block_sizeSEXP, SEXP exclude_selfSEXP, SEXP sort_matchesSEXP,
    SEXP progressSEXP) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool sort_matches = Rcpp::as<bool>(sort_matchesSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const double radius = Rcpp::as<double>(radiusSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return radius_stream_bigmatrix_impl(
        x, ref_cache, metric, query, query_matrix, xpIndex, xpDistance,
        xpOffset, radius, block_size, reference_block_cap_rows, exclude_self,
        sort_matches, progress);
  });
}

extern "C" SEXP _Orlivo_radius_spool_impl(
    SEXP x, SEXP ref_cache, SEXP metricSEXP, SEXP query, SEXP query_matrix,
    SEXP radiusSEXP, SEXP block_sizeSEXP, SEXP exclude_selfSEXP,
    SEXP sort_matchesSEXP, SEXP progressSEXP, SEXP spool) {
  return call_routine([&]() -> SEXP {
    const bool progress = Rcpp::as<bool>(progressSEXP);
    const bool sort_matches = Rcpp::as<bool>(sort_matchesSEXP);
    const bool exclude_self = Rcpp::as<bool>(exclude_selfSEXP);
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const double radius = Rcpp::as<double>(radiusSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return radius_spool_impl(x, ref_cache, metric, query, query_matrix, radius,
                             block_size, reference_block_cap_rows, exclude_self,
                             sort_matches, progress, spool);
  });
}

extern "C" SEXP _Orlivo_radius_spool_new_impl(SEXP n_refSEXP, SEXP budgetSEXP,
                                              SEXP spill_dir,
                                              SEXP keep_distancesSEXP) {
  return call_routine([&]() -> SEXP {
    const bool keep_distances = Rcpp::as<bool>(keep_distancesSEXP);
    const double budget = Rcpp::as<double>(budgetSEXP);
    const double n_ref = Rcpp::as<double>(n_refSEXP);
    return radius_spool_new_impl(n_ref, budget, spill_dir, keep_distances);
  });
}

extern "C" SEXP _Orlivo_radius_spool_append_impl(SEXP spool, SEXP index,
                                                 SEXP distance, SEXP n_match) {
  return call_routine([&]() -> SEXP {
    return radius_spool_append_impl(spool, index, distance, n_match);
  });
}

extern "C" SEXP _Orlivo_radius_spool_write_impl(SEXP spool, SEXP xpIndex,
                                                SEXP xpDistance,
                                                SEXP xpOffset) {
  return call_routine([&]() -> SEXP {
    return radius_spool_write_impl(spool, xpIndex, xpDistance, xpOffset);
  });
}

extern "C" SEXP _Orlivo_radius_spool_release_impl(SEXP spool) {
  return call_routine(
      [&]() -> SEXP { return radius_spool_release_impl(spool); });
}

extern "C" SEXP _Orlivo_reserve_output_impl(SEXP output, SEXP createdSEXP) {
  return call_routine([&]() -> SEXP {
    const bool created = Rcpp::as<bool>(createdSEXP);
    return reserve_output_impl(output, created);
  });
}

extern "C" SEXP _Orlivo_write_output_rows_impl(SEXP output, SEXP name,
                                               SEXP first_rowSEXP,
                                               SEXP values) {
  return call_routine([&]() -> SEXP {
    const double first_row = Rcpp::as<double>(first_rowSEXP);
    return write_output_rows_impl(output, name, first_row, values);
  });
}

bool single_products_allowed() { return single_products; }

int spatial_index_mode() { return spatial_index; }

namespace {
std::vector<void (*)()>& spatial_index_forgetters() {
  static std::vector<void (*)()> forgetters;
  return forgetters;
}
}  // namespace

void on_spatial_index_setting(void (*forget)()) {
  spatial_index_forgetters().push_back(forget);
}

// Counts of what the searches of this process did, for the tests.
std::uint64_t& disk_stretches_read() {
  static std::uint64_t stretches = 0;
  return stretches;
}

std::uint64_t& spatial_index_builds() {
  static std::uint64_t builds = 0;
  return builds;
}

std::uint64_t& spatial_index_file_builds() {
  static std::uint64_t builds = 0;
  return builds;
}

namespace {

// Internal: sets the reference block cap (rows, truncated; 0 for none) and
// returns the previous one, for the parallel searches' chunks, which restore it
// when they end.
SEXP _Orlivo_set_reference_block_cap(SEXP rowsSEXP) {
  return call_routine([&]() -> SEXP {
    const double rows = Rcpp::as<double>(rowsSEXP);
    if (!(rows >= 0.0 && rows <= 2147483647.0)) {
      Rcpp::stop("`rows` must be a number from 0 to 2147483647");
    }
    const double previous = static_cast<double>(reference_block_cap_rows);
    reference_block_cap_rows = static_cast<unsigned long long>(rows);
    return Rcpp::wrap(previous);
  });
}

// Internal: only the tests call it (see operations.h), so it is registered
// but has no external symbol.
SEXP _Orlivo_euclidean_scan_impl(SEXP dot, SEXP qSEXP, SEXP ref_norms,
                                 SEXP fromSEXP, SEXP toSEXP, SEXP boundSEXP,
                                 SEXP inclusiveSEXP, SEXP keepSEXP,
                                 SEXP simdSEXP, SEXP singleSEXP) {
  return call_routine([&]() -> SEXP {
    const bool single = Rcpp::as<bool>(singleSEXP);
    const int simd = Rcpp::as<int>(simdSEXP);
    const int keep = Rcpp::as<int>(keepSEXP);
    const bool inclusive = Rcpp::as<bool>(inclusiveSEXP);
    const double bound = Rcpp::as<double>(boundSEXP);
    const double to = Rcpp::as<double>(toSEXP);
    const double from = Rcpp::as<double>(fromSEXP);
    const double q = Rcpp::as<double>(qSEXP);
    return euclidean_scan_impl(dot, q, ref_norms, from, to, bound, inclusive,
                               keep, simd, single);
  });
}

// Internal: allows or forbids single-precision products in this process
// and returns whether they were allowed, for the tests and benchmarks
// that compare searches with and without them.
SEXP _Orlivo_set_single_products(SEXP allowSEXP) {
  return call_routine([&]() -> SEXP {
    const int allow = Rcpp::as<int>(allowSEXP);
    if (allow == NA_LOGICAL) Rcpp::stop("`allow` must be TRUE or FALSE");
    const bool previous = single_products;
    single_products = allow != 0;
    return Rcpp::wrap(previous);
  });
}

// Internal: sets when the searches of this process use a spatial index (0
// never, 1 where one pays, 2 wherever one can be used, for the tests) and
// returns the previous setting; the R functions set it from the option
// Orlivo.spatial_index around each search. Every setting also drops the
// index kept from the searches before it.
SEXP _Orlivo_set_spatial_index(SEXP modeSEXP) {
  return call_routine([&]() -> SEXP {
    const int mode = Rcpp::as<int>(modeSEXP);
    if (mode < 0 || mode > 2) Rcpp::stop("`mode` must be 0, 1 or 2");
    const int previous = spatial_index;
    spatial_index = mode;
    for (void (*forget)() : spatial_index_forgetters()) forget();
    return Rcpp::wrap(previous);
  });
}

// Internal: the query rows per block of a search (see operations.h).
SEXP _Orlivo_planned_query_block_impl(SEXP x, SEXP metricSEXP,
                                      SEXP block_sizeSEXP) {
  return call_routine([&]() -> SEXP {
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return Rcpp::wrap(planned_query_block_impl(x, metric, block_size,
                                               reference_block_cap_rows));
  });
}

// Internal, for the tests: the stretches of files read straight from the
// disk and the spatial index builds begun in this process so far (in all,
// and those kept in a file).
SEXP _Orlivo_search_counts() {
  return call_routine([&]() -> SEXP {
    return Rcpp::NumericVector::create(
        Rcpp::Named("disk_stretches_read") =
            static_cast<double>(disk_stretches_read()),
        Rcpp::Named("spatial_index_builds") =
            static_cast<double>(spatial_index_builds()),
        Rcpp::Named("spatial_index_file_builds") =
            static_cast<double>(spatial_index_file_builds()));
  });
}

// Internal: the spatial index kept by knn_prepare_bigmatrix() (see
// operations.h).
SEXP _Orlivo_prepare_spatial_index_impl(SEXP x, SEXP metricSEXP) {
  return call_routine([&]() -> SEXP {
    const int metric = Rcpp::as<int>(metricSEXP);
    return prepare_spatial_index_impl(x, metric);
  });
}

// Internal: the reference cache a search fills (see operations.h).
SEXP _Orlivo_walked_reference_cache_impl(SEXP x, SEXP metricSEXP,
                                         SEXP block_sizeSEXP) {
  return call_routine([&]() -> SEXP {
    const unsigned long long block_size = as_block_size(block_sizeSEXP);
    const int metric = Rcpp::as<int>(metricSEXP);
    return walked_reference_cache_impl(x, metric, block_size);
  });
}

// Internal: the graph of snn_graph() (see operations.h).
SEXP _Orlivo_snn_graph_impl(SEXP lists, SEXP typeSEXP, SEXP pruneSEXP) {
  return call_routine([&]() -> SEXP {
    const double prune = Rcpp::as<double>(pruneSEXP);
    const int type = Rcpp::as<int>(typeSEXP);
    return snn_graph_impl(lists, type, prune);
  });
}

// Routines are registered as DL_FUNC; casting through void (*)(void), the
// type that matches every function type, keeps -Wcast-function-type quiet.
template <typename F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace

static const R_CallMethodDef kCallEntries[] = {
    {"_Orlivo_knn_prepare_bigmatrix_impl",
     routine(&_Orlivo_knn_prepare_bigmatrix_impl), 3},
    {"_Orlivo_knn_bigmatrix_impl", routine(&_Orlivo_knn_bigmatrix_impl), 9},
    {"_Orlivo_knn_stream_bigmatrix_impl",
     routine(&_Orlivo_knn_stream_bigmatrix_impl), 11},
    {"_Orlivo_count_within_radius_impl",
     routine(&_Orlivo_count_within_radius_impl), 9},
    {"_Orlivo_radius_bigmatrix_impl", routine(&_Orlivo_radius_bigmatrix_impl),
     10},
    {"_Orlivo_radius_stream_bigmatrix_impl",
     routine(&_Orlivo_radius_stream_bigmatrix_impl), 13},
    {"_Orlivo_radius_spool_impl", routine(&_Orlivo_radius_spool_impl), 11},
    {"_Orlivo_radius_spool_new_impl", routine(&_Orlivo_radius_spool_new_impl),
     4},
    {"_Orlivo_radius_spool_append_impl",
     routine(&_Orlivo_radius_spool_append_impl), 4},
    {"_Orlivo_radius_spool_write_impl",
     routine(&_Orlivo_radius_spool_write_impl), 4},
    {"_Orlivo_radius_spool_release_impl",
     routine(&_Orlivo_radius_spool_release_impl), 1},
    {"_Orlivo_reserve_output_impl", routine(&_Orlivo_reserve_output_impl), 2},
    {"_Orlivo_write_output_rows_impl", routine(&_Orlivo_write_output_rows_impl),
     4},
    {"_Orlivo_planned_query_block_impl",
     routine(&_Orlivo_planned_query_block_impl), 3},
    {"_Orlivo_euclidean_scan_impl", routine(&_Orlivo_euclidean_scan_impl), 10},
    {"_Orlivo_set_reference_block_cap",
     routine(&_Orlivo_set_reference_block_cap), 1},
    {"_Orlivo_set_single_products", routine(&_Orlivo_set_single_products), 1},
    {"_Orlivo_set_spatial_index", routine(&_Orlivo_set_spatial_index), 1},
    {"_Orlivo_search_counts", routine(&_Orlivo_search_counts), 0},
    {"_Orlivo_prepare_spatial_index_impl",
     routine(&_Orlivo_prepare_spatial_index_impl), 2},
    {"_Orlivo_snn_graph_impl", routine(&_Orlivo_snn_graph_impl), 3},
    {"_Orlivo_walked_reference_cache_impl",
     routine(&_Orlivo_walked_reference_cache_impl), 3},
    {NULL, NULL, 0}};

extern "C" void R_init_Orlivo(DllInfo* dll) {
  R_registerRoutines(dll, NULL, kCallEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
