// Updates from several old releases to one new release in one run: the new
// tree is scanned once, every update is planned and then written in
// parallel, and a manifest lists them for an update server.
//
// In the output directory DIR, for old releases A, B and new release N
// (each named by its directory's base name):
//   DIR/A-to-N, DIR/B-to-N   the self-applying updates
//   DIR/manifest.json        what docs/release-manifest.md describes
// Each file is the same, byte for byte, as a build of that release alone with
// the same options. The set is written as a whole: every update is finished
// as a part file before any takes its name, and the manifest comes last; on
// an error nothing takes a name.
#pragma once

#include <string>
#include <vector>

#include "builder/build.h"

namespace builder {

constexpr const char* MANIFEST_NAME = "manifest.json";
// At most this many releases in one run: each holds a part file until the
// set is complete.
constexpr size_t RELEASES_MAX = 1000;

struct ReleaseUpdate {
  std::string dir;     // the old release's directory as given
  std::string name;    // its name
  std::string file;    // the update's name in the output directory
  BuildResult result;
  std::string sha256;  // of the update file, in hex
};

// The name of a release: the last component of its directory, the
// directory itself resolved when that is "." or "..". "" when it has none
// (the root).
std::string release_name(const std::string& dir);

// The name of the update from release `from` to release `to`: "FROM-to-TO".
std::string release_update_name(const std::string& from, const std::string& to);

// Builds one update for each of fromDirs to options.newDir into the
// directory options.output (made when missing, its parent must exist), with
// at most jobs updates planned or written at once. The checks of
// build_update come first, for every release, and also: the releases' names
// must differ, and an existing update or manifest is replaced only with
// options.force. Errors and warnings go to diag, each once.
bool build_releases(const BuildOptions& options, const std::vector<std::string>& fromDirs, unsigned jobs,
                    std::vector<ReleaseUpdate>* updates, Diagnostics* diag);

// The manifest of the updates to release newName, whose engine runs on
// target ("" when it is none the builder knows).
std::string manifest_json(const std::string& newName, const std::string& target,
                          const std::vector<ReleaseUpdate>& updates);

}  // namespace builder
