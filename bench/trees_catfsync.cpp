// The floor of applying an update: writes the new versions of the files that
// change, each read whole and written to a fresh file that is flushed to the
// disk (fsync) and closed, as `cat NEW > FILE && sync FILE` would.
//
//   trees_catfsync SOURCE_DIR DEST_DIR LIST
//
// LIST names the files below SOURCE_DIR, one a line; the copies are written
// to DEST_DIR as 0, 1, 2, ... Built and run by bench/trees_bench.sh.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: trees_catfsync SOURCE_DIR DEST_DIR LIST\n");
    return 2;
  }
  std::ifstream list(argv[3]);
  std::string name;
  std::vector<char> buf(1 << 20);
  for (unsigned k = 0; std::getline(list, name); k++) {
    if (name.empty()) continue;
    std::string from = std::string(argv[1]) + "/" + name, to = std::string(argv[2]) + "/" + std::to_string(k);
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
      std::perror(in < 0 ? from.c_str() : to.c_str());
      return 1;
    }
    for (ssize_t r; (r = read(in, buf.data(), buf.size())) > 0;) {
      if (write(out, buf.data(), size_t(r)) != r) {
        std::perror(to.c_str());
        return 1;
      }
    }
    if (fsync(out) != 0) {
      std::perror(to.c_str());
      return 1;
    }
    close(in);
    close(out);
  }
  return 0;
}
