// Self-applying files written for tests.
#include "self_applying.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "builder/io/files.h"
#include "builder/writer/update_file.h"
#include "package/container.h"

// Builds update files by two routes that share no state. This one leaves the layout to
// UpdateFileWriter, which must be opened, written to and finished in that order, and a failure to
// finish is the caller's result. write_self_applying_raw puts the container together in memory
// instead, so that a test can give header and trailer values that disagree with the data.
bool write_self_applying_file(const std::string& enginePath, const std::string& outPath,
                              const std::vector<uint8_t>& packageStream, int level,
                              std::string* error) {
  UpdateFileWriter w;
  if (!w.open(enginePath, outPath, level, error)) return false;
  w.write(packageStream.data(), packageStream.size());
  return w.finish(error);
}

bool write_self_applying_raw(const std::string& enginePath, const std::string& outPath,
                             const uint8_t* compressed, size_t compressedSize,
                             uint32_t headerCompressedSize, uint32_t headerDecompressedSize,
                             uint32_t trailer, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!builder::read_whole_file(enginePath, &bytes, error)) return false;
  uint8_t h[STREAM_HEADER_SIZE], t[PACKAGE_TRAILER_SIZE];
  stream_header_format({headerCompressedSize, headerDecompressedSize}, h);
  put_le32(t, trailer);
  // The order is engine, header, compressed bytes, trailer. Neither header size is compared with
  // compressedSize, so a mismatch reaches the file as given.
  bytes.insert(bytes.end(), h, h + sizeof h);
  bytes.insert(bytes.end(), compressed, compressed + compressedSize);
  bytes.insert(bytes.end(), t, t + sizeof t);
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0 || !builder::write_all(fd, bytes.data(), bytes.size())) {
    *error = "cannot write " + outPath + ": " + std::strerror(errno);
    // The message is built before this, since close may change errno.
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}
