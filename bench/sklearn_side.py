"""scikit-learn's side of bench/head-to-head.R.

Reads the reference and query rows that the R script wrote (raw
little-endian doubles, row-major), times NearestNeighbors(algorithm="brute",
n_jobs=2) kneighbors and radius_neighbors on them, prints one line per task
("<task> <seconds>"), and writes what the R script checks: the matches per
query row of a radius search (int64) and the k-th distance of every query
row of a k-NN search (float64), next to the data.

    python3 sklearn_side.py DIR N_REF N_QUERY P TASK...

Each TASK is "knn:K" or "radius:R". Run by bench/head-to-head.R once per
round, in the environment R runs in (OpenBLAS's settings included).
"""

import os
import sys
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors


def main(argv):
    folder, n_ref, n_query, p = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    ref = np.fromfile(os.path.join(folder, "ref.bin"), dtype="<f8")
    query = np.fromfile(os.path.join(folder, "query.bin"), dtype="<f8")
    ref = ref.reshape(n_ref, p)
    query = query.reshape(n_query, p)
    nn = NearestNeighbors(algorithm="brute", n_jobs=2).fit(ref)
    for task in argv[5:]:
        kind, value = task.split(":")
        if kind == "knn":
            k = int(value)
            start = time.perf_counter()
            dist, _ = nn.kneighbors(query, n_neighbors=k)
            seconds = time.perf_counter() - start
            dist[:, k - 1].astype("<f8").tofile(
                os.path.join(folder, "sk_kth_%d.bin" % k))
        elif kind == "radius":
            start = time.perf_counter()
            _, ind = nn.radius_neighbors(query, radius=float(value))
            seconds = time.perf_counter() - start
            counts = np.fromiter((len(i) for i in ind), dtype="<i8",
                                 count=len(ind))
            counts.tofile(os.path.join(folder, "sk_counts.bin"))
        else:
            raise SystemExit("unknown task " + task)
        print(task, "%.6f" % seconds, flush=True)


if __name__ == "__main__":
    main(sys.argv)
