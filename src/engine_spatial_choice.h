// Which spatial index a search uses, if any: the rules of where one pays,
// where it is kept (in memory or in a temporary file), the index kept
// between the calls of one search, and the building of a new one.
#ifndef ORLIVO_ENGINE_SPATIAL_CHOICE_H
#define ORLIVO_ENGINE_SPATIAL_CHOICE_H

#include <memory>
#include <string>
#include <vector>

#include "engine_run_control.h"
#include "engine_search_plan.h"
#include "engine_spatial_index.h"
#include "source_memory.h"
#include "source_query_provider.h"

namespace {

// Where an index pays: up to kSpatialMaxCols columns (measured: on
// Gaussian data the index and the walk were about even at 8; figures in
// bench/README.md), from kSpatialMinRows reference rows, for k up to
// kSpatialMaxK, and for at least kSpatialMinQueries query rows (reckoned:
// the index costs about as much to build as the walk of a few dozen rows),
// or kSpatialFileMinQueries where the index is kept in a file (measured:
// built past memory, it cost as much as the walk of about 2,500 query
// rows; figures in bench/README.md).
constexpr u64 kSpatialMaxCols = 6;
constexpr u64 kSpatialMinRows = 2048;
constexpr u64 kSpatialMaxK = 64;
constexpr u64 kSpatialMinQueries = 64;
constexpr u64 kSpatialFileMinQueries = 4096;

// The index of the latest search of this file, kept until the next setting
// of spatial_index_mode (which the R functions make on entering and on
// leaving every search), so that the routine calls one search is split
// into (its progress groups, its chunks) build it once. A later call uses
// it only for a reference that holds exactly the rows indexed.
class KeptSpatialIndex {
 public:
  static std::unique_ptr<orlivo::SpatialIndexData>& slot() {
    static std::unique_ptr<orlivo::SpatialIndexData> index;
    return index;
  }
  static void forget() { slot().reset(); }

 private:
  // One per file that includes this header.
  struct Registration {
    Registration() { on_spatial_index_setting(&KeptSpatialIndex::forget); }
  };
  static Registration registration_;
};
KeptSpatialIndex::Registration KeptSpatialIndex::registration_;

// The index copies the reference rows with their row numbers and keeps a
// box per node (SpatialIndex::bytes). It is held in memory while that takes
// at most half the memory available; a larger one is kept in a temporary
// file, whose pages the kernel reads and drops as the search moves through
// the tree.
inline bool spatial_index_in_memory(const ReferenceProvider& reference) {
  const double bytes = static_cast<double>(
      SpatialIndex::bytes(reference.nrow(), reference.ncol()));
  const double available = memory_available_bytes();
  return available == 0.0 || bytes <= available / 2.0;
}

// Where an index is built: nowhere (empty) for one held in memory;
// otherwise beside the reference's file, on a disk that holds data of its
// size, or else in the temporary directory.
inline std::vector<std::string> spatial_index_dirs(
    const ReferenceProvider& reference, bool in_memory, RunControl& control) {
  if (in_memory) return {};
  std::vector<std::string> dirs;
  const std::string beside = reference.file_directory();
  if (!beside.empty()) dirs.push_back(beside);
  dirs.push_back(control.temporary_directory());
  return dirs;
}

// Whether an index over `reference` pays for its building (mode 1): few
// columns and enough rows.
inline bool spatial_index_pays(const ReferenceProvider& reference) {
  return reference.ncol() <= kSpatialMaxCols &&
         reference.nrow() >= kSpatialMinRows;
}

// Whether a reference prepared for the Euclidean metrics gets an index
// kept with its cache (mode: spatial_index_mode()), by the searches' rule
// for the reference's side.
inline bool spatial_index_to_prepare(const ReferenceProvider& reference,
                                     int mode) {
  if (mode == 0 || reference.ncol() > SpatialIndex::kMaxCols) return false;
  return mode == 2 || spatial_index_pays(reference);
}

// Builds the index over `reference` (see SpatialIndex::build), in memory
// or in a file (in_memory: spatial_index_in_memory's answer), polling for
// an interrupt as it goes.
inline std::unique_ptr<orlivo::SpatialIndexData> build_spatial_index(
    ReferenceProvider& reference, u64 read_rows, bool in_memory,
    RunControl& control) {
  return SpatialIndex::build(reference, read_rows,
                             spatial_index_dirs(reference, in_memory, control),
                             [&] { control.poll_interrupt(); });
}

// The index for a search of this plan, or null where the block walk is
// used: the option forbids it, the metric is cosine, the shape does not
// pay (unless forced: mode 2), the reference holds values the index does
// not take, or no room on disk was found for an index larger than memory.
// `prepared`: the index kept with a prepared cache (null for none), used as
// it is; the caller has checked that the cache belongs to this reference.
inline const orlivo::SpatialIndexData* spatial_index_for(
    ReferenceProvider& reference, QueryProvider& query, const SearchPlan& plan,
    const orlivo::SpatialIndexData* prepared, RunControl& control) {
  const int mode = spatial_index_mode();
  if (mode == 0 || plan.kernel != Kernel::kSquaredL2 ||
      reference.ncol() > SpatialIndex::kMaxCols) {
    return nullptr;
  }
  // Built already, it pays for any number of query rows.
  if (prepared && SpatialIndex(*prepared).fits_shape(reference) &&
      (mode == 2 || reference.ncol() <= kSpatialMaxCols)) {
    return prepared;
  }
  if (mode == 1 && !spatial_index_pays(reference)) return nullptr;
  // Kept from an earlier call of this search, it too pays for any number.
  std::unique_ptr<orlivo::SpatialIndexData>& kept = KeptSpatialIndex::slot();
  if (kept &&
      SpatialIndex(*kept).indexes(reference, plan.reference_read_rows)) {
    return kept.get();
  }
  const bool in_memory = spatial_index_in_memory(reference);
  const u64 min_queries =
      in_memory ? kSpatialMinQueries : kSpatialFileMinQueries;
  if (mode == 1 && query.nrow() < min_queries) return nullptr;
  kept.reset();  // released before a new one is built
  kept = build_spatial_index(reference, plan.reference_read_rows, in_memory,
                             control);
  return kept.get();
}

}  // namespace

#endif
