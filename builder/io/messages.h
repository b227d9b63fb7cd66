// How parvane-build speaks on standard error, for its command line and its
// subcommands alike: "parvane-build: KIND: TEXT" lines, the hint to --help
// after a wrong use, and the exit statuses.
#pragma once

#include <cstdio>
#include <string>

namespace builder {

constexpr const char* PROGRAM = "parvane-build";
constexpr int EXIT_DONE = 0, EXIT_FAILED = 1, EXIT_USAGE = 2;

// "parvane-build: KIND: TEXT" on standard error (KIND: error, warning, note).
inline void message(const char* kind, const std::string& text) {
  std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, kind, text.c_str());
}

// An error of the command line, and where to look: status 2.
inline int usage_error(const std::string& text) {
  message("error", text);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
  return EXIT_USAGE;
}

}  // namespace builder
