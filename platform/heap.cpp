// The heap of the shipped engine, in place of the C library's allocator.
//
// The engine keeps its memory in fixed static arrays; the heap serves only a
// few blocks at a time: the C library's directory streams (one while a
// directory is read), the windows of file searches (made once per level of
// nesting and kept), text converted for the console beyond its buffer on the
// stack, and the bytes a service gathers of a size it cannot bound
// beforehand (HeapBytes, which grows by doubling). musl's allocator, made
// for many small blocks, is some ten kilobytes of every update file; here
// each block is a mapping of its own, which the system zeroes and takes back
// whole, and which any thread may make or free without a lock.
//
// Only the build of the shipped engine links this file (the tests and the
// sanitizers keep the system's allocator).
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace {

// In front of every block: the length of its mapping, so that free and
// realloc know it. 16 bytes keep the block aligned as malloc must be.
constexpr size_t HEAD_SIZE = 16;
static_assert(HEAD_SIZE >= sizeof(size_t) && HEAD_SIZE % alignof(max_align_t) == 0);

size_t& mapped_length(void* block) { return *reinterpret_cast<size_t*>(static_cast<unsigned char*>(block) - HEAD_SIZE); }

}  // namespace

extern "C" {

void* malloc(size_t n) {
  if (n > SIZE_MAX / 2) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = n + HEAD_SIZE;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;  // errno is ENOMEM
  void* block = static_cast<unsigned char*>(map) + HEAD_SIZE;
  mapped_length(block) = length;
  return block;
}

void free(void* block) {
  if (block == nullptr) return;
  munmap(static_cast<unsigned char*>(block) - HEAD_SIZE, mapped_length(block));
}

// A new mapping is all zeros.
void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return malloc(count * size);
}

void* realloc(void* block, size_t n) {
  if (block == nullptr) return malloc(n);
  const size_t held = mapped_length(block) - HEAD_SIZE;
  void* moved = malloc(n);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  memcpy(moved, block, held < n ? held : n);
  free(block);
  return moved;
}

}  // extern "C"
