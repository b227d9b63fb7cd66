// Reads a self-applying file's package the way the engine's passes do, with
// the engine's own DecompressedStream: the trailer, the StreamHeader, the
// PackageHeader, then every EntryRecord at the previous entry's entryEnd. It
// gives the records and the names in them, which is what the damage sweeps
// and the fuzz targets hold a run against (a damaged package may name other
// files than the one it came from, and only files it names may change), and
// what keeps a fuzzed package from naming a path from the root.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "package/records.h"

namespace hardening {

struct PackageWalk {
  bool located = false;      // trailer and StreamHeader agree, the header was read
  bool complete = false;     // every record was read and the stream decoded to N from its T bytes
  PackageHeader header{};
  std::vector<EntryRecord> entries;  // the records read, in order
  // Every non-empty name of the records read, as normal_name gives it.
  std::vector<std::string> names;
  // Some record names a path from the root (a leading separator).
  bool rooted = false;
};

// Walks the package of the self-applying file at update. The stream is left
// open on it; the engine's next run opens it anew.
PackageWalk package_walk(const std::string& update);

// What every run must leave, damaged package or not, given its exit code, its
// console output, the installation before and after (harness::tree form) and
// the walk of its package: an exit code of the engine's; no temporary file; a
// run that did not apply changed nothing, and one that stopped on an
// unreadable package ended with "Unable to Open Update File"; a run that
// applied read a package that decodes to its end and changed only what the
// package names.
// Returns what went wrong, or "".
std::string check_run(int code, const std::string& console,
                      const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after, const PackageWalk& walk);

}  // namespace hardening
