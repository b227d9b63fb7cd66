// A small installation and the update packages that the fuzz targets start
// from: its seed corpus, and the package that the damage sweeps damage. The
// packages carry every entry type and every flag, with patches that match the
// installation's files, so that mutations reach the patching, backup and
// replacement steps and not only the readers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hardening {

// The installation, in the form harness::tree() lists it: relative paths
// with '/', directories as "NAME/" with empty content.
const std::map<std::string, std::string>& seed_tree();
// Lays it out in dir, which is empty.
void lay_seed_tree(const std::string& dir);

struct SeedPackage {
  std::string name;             // what the package exercises
  std::vector<uint8_t> stream;  // the decompressed package stream
};
std::vector<SeedPackage> seed_packages();

// The package the damage sweeps use: updates (one with a backup, one to a new
// name, one in a subdirectory), adds, a delete, a mkdir and an rmdir. And the
// tree after it was applied to the seed tree.
std::vector<uint8_t> sample_package();
std::map<std::string, std::string> sample_result();
// Every file content that the sample package can leave: the seed tree's and
// the new versions it writes.
std::vector<std::string> sample_contents();

}  // namespace hardening
