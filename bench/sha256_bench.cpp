// SHA-256 throughput: the SHA-extension and the portable compression
// functions side by side over the same buffer, in rounds that alternate
// between them; prints the median rate of each, in GB/s (10^9 bytes/s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "digest/sha256.h"

namespace {

double rate(std::vector<uint8_t>& data) {
  auto start = std::chrono::steady_clock::now();
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256(data.data(), data.size(), d);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  data[0] ^= d[0];  // keeps the work from being optimised away
  return double(data.size()) / seconds / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? size_t(std::atoi(argv[1])) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<uint8_t> data(megabytes << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + (i >> 9));
  bool shani = sha256_select(SHA256_SHANI);
  std::vector<double> fast, portable;
  for (int r = 0; r < rounds; r++) {
    if (shani) {
      sha256_select(SHA256_SHANI);
      fast.push_back(rate(data));
    }
    sha256_select(SHA256_PORTABLE);
    portable.push_back(rate(data));
  }
  std::printf("SHA-256 over %zu MiB, median of %d rounds\n", megabytes, rounds);
  if (shani)
    std::printf("  SHA extensions  %6.2f GB/s\n", median(fast));
  else
    std::printf("  SHA extensions  not on this processor\n");
  std::printf("  portable        %6.2f GB/s\n", median(portable));
  if (shani) std::printf("  ratio           %6.2f\n", median(fast) / median(portable));
  return 0;
}
