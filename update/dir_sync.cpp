// The gathered directory flushes.
#include "update/dir_sync.h"

#include <string.h>

#include "package/records.h"
#include "platform/os2.h"

// The directories waiting for their flush, each as the name of a file in it;
// one per distinct directory part. When the table is full it is flushed. A
// release touches files in hundreds of directories (next.js: about 500), in
// no order, so the table holds that many.
constexpr int PENDING_DIRS = 1024;
// A name of the longest, and a temporary name beside one.
constexpr size_t PENDING_NAME_SIZE = NAME_SIZE_MAX + 16;
static char pendingDirs[PENDING_DIRS][PENDING_NAME_SIZE];
static int pendingCount;
static bool pendingCreations;  // a rename or link waits among them

static size_t dir_part_length(const char* name) {
  const char* slash = strrchr(name, '\\');
  return slash ? size_t(slash - name) : 0;
}

static void dir_sync_ask(const char* name, bool creation) {
  size_t length = dir_part_length(name);
  pendingCreations = pendingCreations || creation;
  for (int i = 0; i < pendingCount; i++)
    if (dir_part_length(pendingDirs[i]) == length && strncmp(pendingDirs[i], name, length) == 0)
      return;
  if (pendingCount == PENDING_DIRS) dir_sync_pending();
  strncpy(pendingDirs[pendingCount], name, PENDING_NAME_SIZE - 1);
  pendingDirs[pendingCount][PENDING_NAME_SIZE - 1] = 0;
  pendingCount++;
}

void dir_sync_later(const char* name) { dir_sync_ask(name, false); }
void dir_sync_created(const char* name) { dir_sync_ask(name, true); }

void dir_sync_pending() {
  for (int i = 0; i < pendingCount; i++) DosSyncDir(pendingDirs[i]);
  pendingCount = 0;
  pendingCreations = false;
}

void dir_sync_before_removal() {
  if (pendingCreations) dir_sync_pending();
}
