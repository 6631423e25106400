#!/usr/bin/env bash
# Installs what bench/ needs beyond Orlivo itself: the pthread OpenBLAS (which
# becomes R's BLAS through Debian's alternatives), the peer packages FNN, RANN
# and dbscan, GNU time for peak-memory figures, and nabor from CRAN when it
# builds, and Debian's python3 with scikit-learn for bench/head-to-head.R.
# Safe to run again: it installs only what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

debs=(libopenblas0-pthread r-cran-fnn r-cran-rann r-cran-dbscan r-cran-rcpp time
  python3-sklearn)
missing=()
for pkg in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-bench: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup-bench: Debian packages already installed"
fi

# nabor is optional: the benchmark skips it when it is not installed.
Rscript -e '
if (!requireNamespace("nabor", quietly = TRUE)) {
  message("setup-bench: installing nabor from CRAN")
  # A failed build only warns; judge by whether the package loads afterwards.
  try(install.packages("nabor", repos = "https://cloud.r-project.org", quiet = TRUE))
  ok <- requireNamespace("nabor", quietly = TRUE)
  if (!isTRUE(ok)) message("setup-bench: nabor did not install; the benchmark runs without it")
} else {
  message("setup-bench: nabor already installed")
}
'

Rscript -e 'cat("setup-bench: R uses BLAS", extSoftVersion()[["BLAS"]], "\n")'
