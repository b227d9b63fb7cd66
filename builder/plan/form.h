// The form of the package a build writes, chosen once (--compat) and read by
// every stage: which entries the scan may keep, what the plan holds, which
// forms a changed file may take, how the records' times are written, and
// whether the file carries the package digest.
#pragma once

#include <cstdint>

namespace builder {

enum class PackageForm : uint8_t {
  // The base format alone, which every engine of the format reads: forward
  // patches and whole files, the records' DOS times in the builder's time
  // zone (the engine reads them as local time), no links and no digest.
  Base,
  // With the extension (docs/format-extension.md): the package digest block,
  // an EXT_FILE_INFO entry in front of every update and add (the digests, the
  // mode and the exact time) and of every delete of a file (the deleted
  // version's digest), links, the modes and times of directories and
  // of files whose contents stay, and delta entries that may read other old
  // files. The records' DOS times are written in UTC, so the bytes do not
  // depend on the time zone of the build.
  Extended,
};

}  // namespace builder
