// Seeded standard normal values written straight into a big.matrix backing
// file, column after column (bigmemory's column-major layout), for
// bench/out-of-core.R. R's rnorm() and big.matrix assignment would take an
// hour for a reference of tens of GB on a busy machine; this takes minutes.
// Not part of the package: compiled with Rcpp::sourceCpp.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// xoshiro256** seeded through splitmix64: fast, and the same stream on
// every platform for the same seed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  // Uniform on (-1, 1) from the top 53 bits.
  double symmetric() {
    return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0;
  }

  // Two standard normal values per accepted pair (Marsaglia's polar method).
  void normal_pair(double& a, double& b) {
    double u, v, s;
    do {
      u = symmetric();
      v = symmetric();
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    a = u * f;
    b = v * f;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  std::uint64_t state_[4];
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Overwrites `path` from its start with rows x cols normal values, column
// by column, in chunks of 2^20 values; reports every `report_every` columns.
// [[Rcpp::export]]
void write_normal_file(std::string path, double rows, int cols, double seed,
                       int report_every) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r+b"));
  if (!file) Rcpp::stop("cannot open " + path);
  Generator gen(static_cast<std::uint64_t>(seed));
  const std::size_t chunk = std::size_t(1) << 20;
  std::vector<double> buffer(chunk);
  const auto n = static_cast<std::uint64_t>(rows);
  for (int j = 0; j < cols; ++j) {
    std::uint64_t left = n;
    while (left > 0) {
      const std::size_t m =
          left < chunk ? static_cast<std::size_t>(left) : chunk;
      for (std::size_t i = 0; i < m; i += 2) {
        double a, b;
        gen.normal_pair(a, b);
        buffer[i] = a;
        if (i + 1 < m) buffer[i + 1] = b;
      }
      if (std::fwrite(buffer.data(), sizeof(double), m, file.get()) != m) {
        Rcpp::stop("short write to " + path);
      }
      left -= m;
      Rcpp::checkUserInterrupt();
    }
    if ((j + 1) % report_every == 0 || j + 1 == cols) {
      Rcpp::Rcout << "  column " << (j + 1) << " / " << cols << std::endl;
    }
  }
  if (std::fflush(file.get()) != 0) Rcpp::stop("cannot flush " + path);
}
