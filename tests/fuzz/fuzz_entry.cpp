// The libFuzzer entry point of the targets whose entry point takes the input
// alone (fuzz_targets.h): PARVANE_FUZZ_FORM names it. A property that fails
// is a finding, reported and turned into a crash for libFuzzer to keep.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

#ifndef PARVANE_FUZZ_FORM
#error "PARVANE_FUZZ_FORM names the entry point, fuzz_stream_one say"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = hardening::PARVANE_FUZZ_FORM(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "%s: %s\n", PARVANE_FUZZ_NAME, problem.c_str());
    abort();
  }
  return 0;
}
