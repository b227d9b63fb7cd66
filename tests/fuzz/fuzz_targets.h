// The fuzz targets' entry points, shared by the libFuzzer programs and by the
// regression test that runs every committed finding through them. Each runs
// one input and returns an empty string when every property held, else what
// went wrong; a crash, a hang or a sanitizer report is a finding as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hardening {

// The DecompressedStream over arbitrary input.
//   byte 0     bit 1: a StreamHeader T beyond the bytes there; bit 2: a full
//              32-bit N (only its first 256 KiB are read)
//   bytes 1-4  N (little-endian; below 256 KiB unless bit 2)
//   bytes 5-8  seed of the sequence of reads and skips
//   bytes 9-   the compressed bytes
// The stream is opened over memory (when the bytes fit one block) and over a
// file, and must deliver the same bytes and positions both ways, keep the
// documented position rules, deliver zeros once failed, and never read
// behind its T compressed bytes.
std::string fuzz_stream_one(const uint8_t* data, size_t size);

// Our encoder and the decoder in a round trip: data compressed at a level and
// decoded again must come back whole, through both opens.
//   byte 0     bit 1: read with the sequence of reads and skips, not whole
//   byte 1     the encoder level less one (modulo 9)
//   bytes 5-8  seed of that sequence
//   bytes 9-   the data, up to 32 KiB
std::string fuzz_round_trip_one(const uint8_t* data, size_t size);

// The whole run sequence on a package, run in this process in a scratch
// directory that holds the seed installation.
enum class PackageInput {
  CONTAINER,  // the input is the package part of the file: StreamHeader, compressed bytes, trailer
  STREAM,     // the input is the decompressed package stream, coded here as literals
  EXTENDED,   // the same behind a valid digest block: the extension entries are read
};
// Properties: the exit code is one of the engine's; a run that did not apply
// (exit code other than 0) changed nothing; a stop for an unreadable package
// ends with "Unable to Open Update File"; an applied package reads to its
// end; only files and directories that the package names change; no
// temporary file is left; no handle is left open; nothing outside the
// scratch directory appears.
// *skipped is set for inputs that are not run: a package stream above 16 MiB,
// or a package that reads to its end and names a path from the root in a
// record (the engine takes such a backupName, and a fuzzed one could name any
// file of the machine).
std::string fuzz_package_one(const uint8_t* data, size_t size, PackageInput form,
                             bool* skipped = nullptr);

// `parvane-build inspect` on a whole update file (engine image, gap and
// package), read with the stream kept and without: both readings must agree,
// fail only with a message, and when they succeed keep the N bytes of the
// stream and list every entry.
std::string fuzz_inspect_one(const uint8_t* data, size_t size);

// The engine's journal of temporary files as the next run reads it
// (leftovers_remove, then leftovers_done), in a scratch installation that
// holds the seed tree. A record whose second byte is not 0 is given the
// device and inode of one of the seed files, so that records reach files
// that are there. Properties: no handle is left open, and nothing outside
// the installation changes.
std::string fuzz_journal_one(const uint8_t* data, size_t size);

// The builder's check of an engine's mark (builder::engine_problem) on any
// file: it must read every file to an answer, the same one each time.
std::string fuzz_engine_mark_one(const uint8_t* data, size_t size);

}  // namespace hardening
