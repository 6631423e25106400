#!/usr/bin/env bash
# Prepares a Debian machine for Orlivo: installs R, the compiler tool chain
# and the R packages Orlivo and its tests use (Debian packages first,
# install.packages() for whatever Debian does not provide), then builds and
# installs Orlivo from this checkout into R's default library.
#
#   bash tools/setup.sh
#
# Safe to re-run: nothing is installed twice, and Orlivo is rebuilt only
# when its sources (or R and the packages it compiles against) changed.
# ORLIVO_FORCE_INSTALL=1 rebuilds it anyway.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

APT_PACKAGES=(r-base-dev r-cran-rcpp r-cran-bigmemory r-cran-bh
  r-cran-testthat r-cran-callr r-cran-matrix r-cran-dbscan r-cran-igraph
  r-cran-withr clang-format r-cran-future r-cran-parallelly
  r-cran-progressr r-cran-uwot)

log() { printf '[setup] %s\n' "$*"; }
die() {
  printf '[setup] ERROR: %s\n' "$*" >&2
  exit 1
}

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo -E "$@"
  else
    die "need root (or sudo) to run: $*"
  fi
}

apt_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" = \
    "installed" ]
}

apt_available() {
  local candidate
  candidate="$(apt-cache policy "$1" 2>/dev/null |
    awk '/Candidate:/ { print $2 }')"
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

# --- Debian packages -------------------------------------------------------
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  apt_installed "$pkg" || missing+=("$pkg")
done

if [ "${#missing[@]}" -eq 0 ]; then
  log "Debian packages already installed: ${APT_PACKAGES[*]}"
else
  command -v apt-get >/dev/null 2>&1 ||
    die "apt-get not found; install R (>= 4.0) and ${missing[*]} by hand"
  log "updating the apt package lists"
  as_root apt-get update -q
  installable=()
  for pkg in "${missing[@]}"; do
    if apt_available "$pkg"; then
      installable+=("$pkg")
    else
      log "$pkg is not available from apt; R will install it if needed"
    fi
  done
  if [ "${#installable[@]}" -gt 0 ]; then
    log "installing Debian packages: ${installable[*]}"
    as_root apt-get install -y -q --no-install-recommends "${installable[@]}"
  fi
fi

command -v Rscript >/dev/null 2>&1 ||
  die "R is not installed (Debian package r-base-dev was not available)"

# --- R packages that Debian did not provide --------------------------------
# Every package named in DESCRIPTION's Depends, Imports, LinkingTo and
# Suggests, with its minimum version, must be loadable.
r_missing="$(Rscript - "$ROOT/DESCRIPTION" <<'EOF'
desc <- read.dcf(commandArgs(trailingOnly = TRUE)[[1]])
fields <- intersect(c("Depends", "Imports", "LinkingTo", "Suggests"),
                    colnames(desc))
deps <- trimws(unlist(strsplit(desc[1, fields], ",")))
deps <- deps[nzchar(deps)]
name <- trimws(sub("\\(.*$", "", deps))
min_version <- ifelse(grepl("\\(\\s*>=", deps),
                      trimws(sub(".*>=\\s*([^)]+)\\).*", "\\1", deps)), NA)
ok <- name == "R" | name %in% rownames(installed.packages(priority = "base"))
for (i in which(!ok)) {
  ok[i] <- suppressWarnings(requireNamespace(name[i], quietly = TRUE)) &&
    (is.na(min_version[i]) ||
       utils::packageVersion(name[i]) >= min_version[i])
}
cat(name[!ok])
EOF
)"

if [ -z "$r_missing" ]; then
  log "R packages already available"
else
  log "installing R packages with install.packages(): $r_missing"
  export ORLIVO_R_MISSING="$r_missing"
  # Install into R's default library, as root when we cannot write there.
  lib_writable="$(Rscript -e \
    'cat(file.access(.libPaths()[1], 2) == 0)')"
  run_r=(Rscript -e)
  [ "$lib_writable" = "TRUE" ] || run_r=(as_root Rscript -e)
  # shellcheck disable=SC2016
  "${run_r[@]}" '
    pkgs <- strsplit(Sys.getenv("ORLIVO_R_MISSING"), " ")[[1]]
    repos <- getOption("repos")
    if (!length(repos) || any(repos == "@CRAN@")) {
      # No repository configured: take the first entry of the mirror list
      # that ships with R.
      chooseCRANmirror(graphics = FALSE, ind = 1)
    }
    install.packages(pkgs, Ncpus = 2L)
    bad <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
    if (length(bad)) stop("could not install: ", paste(bad, collapse = " "))
  ' || die "installing R packages failed"
fi

# --- Orlivo ----------------------------------------------------------------
# The fingerprint covers every file that can go into the installed package
# (the tests run from the checkout, so they are left out), plus the R version
# and the versions of the packages whose headers Orlivo compiles with.
fingerprint() {
  (
    cd "$ROOT"
    find . \( -path ./.git -o -path ./.ci -o -path ./tools -o -path ./bench \
      -o -path ./tests -o -name '*.Rcheck' \) -prune -o -type f \
      ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -name '*.tar.gz' \
      -print | LC_ALL=C sort | xargs -d '\n' sha256sum
    Rscript -e 'cat(R.version.string,
      sapply(c("Rcpp", "BH", "bigmemory"),
             function(p) format(packageVersion(p))), "\n")'
  ) | sha256sum | cut -d' ' -f1
}

lib="$(Rscript -e 'cat(.libPaths()[1])')"
stamp="$lib/Orlivo/orlivo-source.sha256"
want="$(fingerprint)"
if [ "${ORLIVO_FORCE_INSTALL:-0}" != "1" ] && [ -f "$stamp" ] &&
  [ "$(cat "$stamp")" = "$want" ] &&
  Rscript -e 'library(Orlivo)' >/dev/null 2>&1; then
  log "Orlivo in $lib is up to date with $ROOT"
  log "done"
  exit 0
fi

# Build from a tarball in a scratch directory so that no object files land
# in the source tree.
work="$(mktemp -d "${TMPDIR:-/tmp}/orlivo-setup.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log "building Orlivo from $ROOT"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$ROOT") ||
  die "R CMD build failed"
tarball="$(ls "$work"/Orlivo_*.tar.gz)"
install_cmd=(env "MAKEFLAGS=${MAKEFLAGS:--j2}" R CMD INSTALL -l "$lib"
  "$tarball")
[ -w "$lib" ] || install_cmd=(as_root "${install_cmd[@]}")
log "installing Orlivo into $lib"
"${install_cmd[@]}" || die "R CMD INSTALL failed"
printf '%s\n' "$want" | { [ -w "$lib/Orlivo" ] && cat >"$stamp" ||
  as_root tee "$stamp" >/dev/null; }
log "done"
