// The three radius operations: counts, matches in R vectors, and matches
// streamed into caller-supplied big.matrix outputs.
#include "engine_spatial_search.h"
#include "operations.h"
#include "result_radius.h"
#include "result_radius_spool.h"
#include "result_writers.h"
#include "routine_r_calls.h"
#include "source_search_inputs.h"

// Runs radius searches for R and carries their matches to the caller. The search entry points
// build their inputs with make_search_inputs and do the walk inside reference_errors_first.
// Counting and the in-memory result finish in one call, while a streamed search first fills a
// MatchSpool and only then checks and writes the outputs, because their sizes depend on the
// counts. That can happen in one call, or in steps that share a spool through a tagged external
// pointer: create it, fill it by a search or by appending results, then write or release it.
SEXP count_within_radius_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                              SEXP query_matrix, double radius,
                              unsigned long long block_size,
                              unsigned long long reference_block_cap,
                              bool exclude_self, bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    RSearchControl control(progress);
    const std::vector<int> counts =
        count_radius(*in.reference, *in.query, in.cache, metric, radius, blocks,
                     exclude_self, control);
    return new_r_integers(counts);
  });
}

SEXP radius_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                           SEXP query_matrix, double radius,
                           unsigned long long block_size,
                           unsigned long long reference_block_cap,
                           bool exclude_self, bool sort_matches,
                           bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  const BlockSizes blocks{block_size, reference_block_cap};
  return reference_errors_first(in, [&]() -> SEXP {
    const u64 n_ref = in.reference->nrow();
    const u64 n_query = in.query->nrow();
    // `index` holds reference rows as R integers.
    if (n_ref > kIntMax) {
      Rcpp::stop(
          "In-memory radius output requires `n_ref` to fit in an R integer; "
          "use the streamed radius search with a double `xpIndex`");
    }
    // The default arguments keep distances and set no limit. Distances are required here, because
    // the result's final copy reads a distance buffer from every chunk.
    MatchChunks<int> matches;
    RSearchControl control(progress);
    const std::vector<int> counts =
        gather_radius(*in.reference, *in.query, in.cache, metric, radius,
                      blocks, exclude_self, sort_matches, control, matches);
    return in_memory_radius_result(counts, matches, n_ref, n_query);
  });
}

namespace {

// Matches held in memory by radius_stream_bigmatrix_impl, called directly,
// before they spill: 256 MiB (the R functions pass their own budget).
constexpr u64 kDefaultSpoolBudget = u64{256} << 20;

// Whether an xpDistance argument asks for distances: R NULL and a pointer
// to nothing do not; anything else does, or is refused when the outputs
// are checked.
bool wants_distances(SEXP xpDistance) {
  if (Rf_isNull(xpDistance)) return false;
  // The type test must come first, since R_ExternalPtrAddr may be applied only to an external
  // pointer.
  return TYPEOF(xpDistance) != EXTPTRSXP ||
         R_ExternalPtrAddr(xpDistance) != nullptr;
}

// The one walk of the streamed radius search: every query row's matches
// into `spool`, their numbers into its counts.
void spool_radius_blocks(SearchInputs& in, int metric, double radius,
                         const BlockSizes& blocks, bool exclude_self,
                         bool sort_matches, bool progress, MatchSpool& spool) {
  RSearchControl control(progress);
  // The assignment replaces the spool's counts, whereas matches are added to those it already
  // holds. The spool must therefore be empty on entry, or the counts would no longer describe its
  // matches.
  spool.counts() =
      gather_radius(*in.reference, *in.query, in.cache, metric, radius, blocks,
                    exclude_self, sort_matches, control, spool);
}

// Checks the outputs against the spooled counts (all of them before any
// cell is written), then writes the start positions and every match.
SEXP write_spooled_matches(MatchSpool& spool, SEXP xpIndex, SEXP xpDistance,
                           SEXP xpOffset,
                           const std::vector<NamedMatrix>& inputs) {
  BigMatrix* index = output_matrix(xpIndex);
  BigMatrix* distance =
      Rf_isNull(xpDistance) ? nullptr : output_matrix(xpDistance);
  BigMatrix* offset = output_matrix(xpOffset);
  const std::vector<int>& counts = spool.counts();
  const u64 n_query = counts.size();
  // Counts of 2, 0 and 3 give offsets 1, 3, 3 and 6, hence a total of 5: the index output then
  // needs 5 rows and the offset output 4. A query row without matches repeats the next row's
  // start.
  Rcpp::NumericVector offsets = make_match_offsets(counts);
  const u64 total = total_matches(offsets);

  if (index == nullptr)
    Rcpp::stop("Null big.matrix pointer for `%s`", "xpIndex");
  check_writable(*index, "xpIndex");
  check_output_shape(*index, total, 1, "xpIndex");
  std::unique_ptr<IntegerCompatibleWriterBase> index_writer =
      make_index_writer(index, "xpIndex");
  // Rows are 1-based, so n_ref is the largest value this output can be asked to hold.
  check_writer_range(*index_writer, spool.n_ref(), "xpIndex");
  std::unique_ptr<DistanceWriter> distance_writer;
  if (distance != nullptr) {
    check_writable(*distance, "xpDistance");
    check_output_shape(*distance, total, 1, "xpDistance");
    if (distance->matrix_type() != kTypeDouble) {
      Rcpp::stop("`xpDistance` big.matrix must store doubles");
    }
    // Without this test, write_to would look for distances in memory chunks and spilled parts that
    // hold only rows.
    if (!spool.keeps_distances()) {
      Rcpp::stop(
          "Internal error: the radius matches were kept without "
          "distances");
    }
    distance_writer = std::make_unique<DistanceWriter>(*distance, "xpDistance");
  }
  if (offset == nullptr)
    Rcpp::stop("Null big.matrix pointer for `%s`", "xpOffset");
  check_writable(*offset, "xpOffset");
  check_output_shape(*offset, n_query + 1, 1, "xpOffset");
  std::unique_ptr<IntegerCompatibleWriterBase> offset_writer =
      make_index_writer(offset, "xpOffset");
  // The largest offset is the closing one, one past the last match, so the element type must reach
  // total + 1 and not just total.
  check_writer_range(*offset_writer, total + 1, "xpOffset");
  // The distance entry is null when no distances are wanted. This is the last check; the loop
  // below makes the first change to an output.
  check_output_storage(
      inputs,
      {{index, "xpIndex"}, {distance, "xpDistance"}, {offset, "xpOffset"}});

  // The bound is inclusive because there is one more offset than query rows. With no query rows,
  // the single value 1 is written.
  for (u64 q = 0; q <= n_query; ++q) {
    offset_writer->write(q, 0, static_cast<u64>(offsets[q]));
  }
  offset_writer->flush();
  // A null distance writer makes the spool write rows only, even if it also holds distances.
  spool.write_to(*index_writer, distance_writer.get());
  index_writer->flush();
  if (distance_writer) distance_writer->flush();
  return new_r_integers(counts);
}

// The spool behind an external pointer made by new_spool_pointer().
SEXP spool_tag() { return Rf_install("orlivo_radius_spool"); }

// Returns a borrowed reference, valid only until the pointer is released. R interns symbols, so
// comparing tag addresses is enough to recognise a spool, and the type is tested before the tag is
// read. A released spool keeps its tag but has a null address, which gives it a separate message.
MatchSpool& spool_at(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP ||
      R_ExternalPtrTag(pointer) != spool_tag()) {
    Rcpp::stop("`spool` must be the spool of a streamed radius search");
  }
  void* spool = R_ExternalPtrAddr(pointer);
  if (spool == nullptr) {
    Rcpp::stop("`spool` has been released");
  }
  return *static_cast<MatchSpool*>(spool);
}

// Clearing the address makes a second call harmless: the finalizer that R runs later finds null,
// and deleting null does nothing. Without it the spool would be deleted twice.
void release_spool(SEXP pointer) {
  delete static_cast<MatchSpool*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

extern "C" void finalize_spool(SEXP pointer) { release_spool(pointer); }

// Hands the spool to R: the pointer owns it from here, and the spool, its
// memory and its temporary file go when the pointer is released or, at the
// latest, collected.
SEXP new_spool_pointer(std::unique_ptr<MatchSpool> spool) {
  // The pointer starts out empty so that, if R fails to allocate it, the unique_ptr still owns the
  // spool and frees it. Ownership moves only once the pointer exists. It stays protected because
  // registering the finalizer can allocate and so trigger a collection.
  SEXP pointer = PROTECT(r_protected(
      [&] { return R_MakeExternalPtr(nullptr, spool_tag(), R_NilValue); }));
  R_SetExternalPtrAddr(pointer, spool.release());
  // TRUE asks R to run the finalizer at the end of the session too.
  R_RegisterCFinalizerEx(pointer, finalize_spool, TRUE);
  UNPROTECT(1);
  return pointer;
}

}  // namespace

SEXP radius_stream_bigmatrix_impl(SEXP x, SEXP ref_cache, int metric,
                                  SEXP query, SEXP query_matrix, SEXP xpIndex,
                                  SEXP xpDistance, SEXP xpOffset, double radius,
                                  unsigned long long block_size,
                                  unsigned long long reference_block_cap,
                                  bool exclude_self, bool sort_matches,
                                  bool progress) {
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  return reference_errors_first(in, [&]() -> SEXP {
    // The spool is local to this call, so its memory and any temporary file go when the lambda
    // ends, including when a check on the outputs throws.
    std::unique_ptr<MatchSpool> spool =
        make_match_spool(in.reference->nrow(), wants_distances(xpDistance),
                         kDefaultSpoolBudget, r_temp_dir());
    spool_radius_blocks(in, metric, radius,
                        BlockSizes{block_size, reference_block_cap},
                        exclude_self, sort_matches, progress, *spool);
    // The Rcpp vector keeps the counts protected while the result list is allocated.
    Rcpp::IntegerVector n_match(
        write_spooled_matches(*spool, xpIndex, xpDistance, xpOffset,
                              input_matrices(x, query, query_matrix)));
    return new_r_list({{"n_match", n_match},
                       {"n_ref", static_cast<double>(in.reference->nrow())},
                       {"n_query", static_cast<double>(in.query->nrow())}});
  });
}

SEXP radius_spool_impl(SEXP x, SEXP ref_cache, int metric, SEXP query,
                       SEXP query_matrix, double radius,
                       unsigned long long block_size,
                       unsigned long long reference_block_cap,
                       bool exclude_self, bool sort_matches, bool progress,
                       SEXP spool) {
  // The pointer is resolved before the inputs are built, so a wrong or released spool is refused
  // before any search work.
  MatchSpool& s = spool_at(spool);
  SearchInputs in =
      make_search_inputs(x, ref_cache, metric, query, query_matrix);
  return reference_errors_first(in, [&]() -> SEXP {
    spool_radius_blocks(in, metric, radius,
                        BlockSizes{block_size, reference_block_cap},
                        exclude_self, sort_matches, progress, s);
    // The counts are copied out, and the matches stay in the spool until radius_spool_write_impl
    // writes them or the spool is released.
    Rcpp::IntegerVector n_match(new_r_integers(s.counts()));
    const double spills = static_cast<double>(s.spills());
    return new_r_list(
        {{"spool", spool}, {"n_match", n_match}, {"spills", spills}});
  });
}

// Both numbers must be non-negative, and fractions are dropped by the casts. n_ref decides whether
// rows are kept as int or double. With int rows and distances a match takes 12 bytes, so a budget
// of 100 holds 8 matches before spilling; a budget below one match still holds one.
SEXP radius_spool_new_impl(double n_ref, double budget, SEXP spill_dir,
                           bool keep_distances) {
  prepare_r_calls();
  return new_spool_pointer(make_match_spool(
      static_cast<u64>(n_ref), keep_distances, static_cast<u64>(budget),
      Rcpp::as<std::string>(spill_dir)));
}

// Adds one finished result to the spool. Results must arrive in query order, since matches and
// counts are simply concatenated, and the counts must sum to the number of matches for the offsets
// to line up. Counts 2, 0 followed by 3 become 2, 0, 3.
SEXP radius_spool_append_impl(SEXP spool, SEXP index, SEXP distance,
                              SEXP n_match) {
  prepare_r_calls();
  MatchSpool& s = spool_at(spool);
  const u64 n = static_cast<u64>(Rf_xlength(index));
  // The types are tested before INTEGER and REAL take the data pointers. `distance` is examined
  // only when the spool keeps distances; otherwise it is ignored.
  if (TYPEOF(index) != INTSXP || TYPEOF(n_match) != INTSXP ||
      (s.keeps_distances() && (TYPEOF(distance) != REALSXP ||
                               static_cast<u64>(Rf_xlength(distance)) != n))) {
    Rcpp::stop("`index`, `distance` and `n_match` must be a radius result's");
  }
  s.append_reported(INTEGER(index),
                    s.keeps_distances() ? REAL(distance) : nullptr, n);
  const int* counts = INTEGER(n_match);
  s.counts().insert(s.counts().end(), counts, counts + Rf_xlength(n_match));
  const double spills = static_cast<double>(s.spills());
  return r_protected([&] { return Rf_ScalarReal(spills); });
}

// Writes the spool and then releases it, so it can be written successfully only once. If a check
// or a write throws, the release is not reached and the pointer still owns the spool.
SEXP radius_spool_write_impl(SEXP spool, SEXP xpIndex, SEXP xpDistance,
                             SEXP xpOffset) {
  prepare_r_calls();
  SEXP n_match =
      write_spooled_matches(spool_at(spool), xpIndex, xpDistance, xpOffset, {});
  // The returned counts are an R vector of their own, so they outlive the spool. Releasing
  // allocates nothing in R, which is why they need no protection here.
  release_spool(spool);
  return n_match;
}

// Unlike spool_at, this ignores anything that is not a spool pointer and accepts one already
// released, so it can be called unconditionally during cleanup.
SEXP radius_spool_release_impl(SEXP spool) {
  if (TYPEOF(spool) == EXTPTRSXP && R_ExternalPtrTag(spool) == spool_tag()) {
    release_spool(spool);
  }
  return R_NilValue;
}

// Runs a radius count with no cache and no query supplied, ignores what the count returns, and
// hands back in.cache as it stands after the walk. The copy must therefore follow the count.
SEXP walked_reference_cache_impl(SEXP x, int metric,
                                 unsigned long long block_size) {
  SearchInputs in =
      make_search_inputs(x, R_NilValue, metric, R_NilValue, R_NilValue);
  RSearchControl control(false);
  count_radius_blocks(*in.reference, *in.query, in.cache, metric, 0.0,
                      BlockSizes{block_size, 0}, false, control);
  SEXP values = new_r_vector(REALSXP, static_cast<R_xlen_t>(in.cache.size()));
  std::copy(in.cache.data(), in.cache.data() + in.cache.size(), REAL(values));
  return values;
}
