// File reading for the builder.
#include "builder/io/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "package/checksum.h"

namespace builder {

namespace {

// Reads files in fixed pieces and writes buffers out whole. The loops over a file rest on read_at
// returning less than asked only at the end of the file, so they stop at a short piece and need no
// size beforehand. Loading a file and taking its checksum are both sinks handed to read_in_pieces.
constexpr size_t PIECE_SIZE = 1 << 20;

// A file descriptor closed when it goes.
struct Fd {
  int fd;
  explicit Fd(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string read_error(const std::string& path) {
  return path + ": cannot read: " + std::strerror(errno);
}

}  // namespace

ssize_t read_at(int fd, uint64_t offset, uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t r = pread(fd, buffer + done, count - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

bool write_all(int fd, const void* p, size_t n) {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, q, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, since retrying it could loop forever.
    if (w <= 0) return false;
    q += w;
    n -= size_t(w);
  }
  return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  // After a failure midway, data keeps the pieces read so far.
  data->clear();
  return read_in_pieces(
      path, [data](const uint8_t* p, size_t n) { data->insert(data->end(), p, p + n); }, error);
}

bool read_in_pieces(const std::string& path,
                    const std::function<void(const uint8_t*, size_t)>& sink, std::string* error) {
  Fd f(path);
  if (f.fd < 0) {
    *error = read_error(path);
    return false;
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[PIECE_SIZE]);
  for (uint64_t at = 0;; at += PIECE_SIZE) {
    ssize_t r = read_at(f.fd, at, buf.get(), PIECE_SIZE);
    if (r < 0) {
      *error = read_error(path);
      return false;
    }
    if (r > 0) sink(buf.get(), size_t(r));
    // A file of exactly 1 MiB takes a second read, which returns 0 and ends the loop without
    // calling sink; an empty file never calls it.
    if (size_t(r) < PIECE_SIZE) return true;
  }
}

bool same_contents(const std::string& a, const std::string& b, std::string* error) {
  error->clear();
  Fd fa(a), fb(b);
  if (fa.fd < 0 || fb.fd < 0) {
    *error = read_error(fa.fd < 0 ? a : b);
    return false;
  }
  std::unique_ptr<uint8_t[]> ba(new uint8_t[PIECE_SIZE]), bb(new uint8_t[PIECE_SIZE]);
  for (uint64_t at = 0;; at += PIECE_SIZE) {
    ssize_t ra = read_at(fa.fd, at, ba.get(), PIECE_SIZE);
    ssize_t rb = read_at(fb.fd, at, bb.get(), PIECE_SIZE);
    if (ra < 0 || rb < 0) {
      *error = read_error(ra < 0 ? a : b);
      return false;
    }
    // Lengths are compared first, so memcmp sees only bytes that both reads filled.
    if (ra != rb || std::memcmp(ba.get(), bb.get(), size_t(ra)) != 0) return false;
    if (size_t(ra) < PIECE_SIZE) return true;
  }
}

bool file_checksum_of(const std::string& path, uint16_t* checksum, uint64_t* size,
                      std::string* error) {
  uint16_t h = 0;
  uint64_t n = 0;
  bool ok = read_in_pieces(
      path,
      [&](const uint8_t* p, size_t count) {
        // h carries the checksum from piece to piece; count is at most PIECE_SIZE, so it fits 32
        // bits.
        h = checksum_block(h, p, uint32_t(count));
        n += count;
      },
      error);
  *checksum = h;
  *size = n;
  // On false, both outputs cover only the pieces read before the error.
  return ok;
}

}  // namespace builder
