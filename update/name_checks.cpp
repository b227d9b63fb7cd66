// What the engine asks of the names on disk: whether a file is there, and
// whether an entry's names stay inside the installation.
#include "update/name_checks.h"

#include <string.h>

#include "package/extension.h"

#include "console/console.h"
#include "package/names.h"
#include "platform/os2.h"
#include "report/report.h"
#include "update/group.h"
#include "update/update.h"

bool file_exists(const char* name) {
  HFILE probe;
  if (platform_open_read(name, &probe) != NO_ERROR) return false;
  DosClose(probe);
  return true;
}

// A name stays inside the installation: the rules of its form, and no
// directory on its way is a link (the platform refuses such a path). Only
// the directories are walked; what the name itself is does not matter here,
// and an empty name has none.
static bool name_stays_inside(const char* name, bool rootAllowed) {
  if (!name_inside_installation(name, rootAllowed)) return false;
  // The undo folder is the installation's way back, no package's.
  if (name_in_undo_folder(name)) return false;
  const char* inside = installation_name(name);
  return *inside == 0 || platform_walk_dirs(inside) != ERROR_INVALID_NAME;
}

bool entry_names_inside(const EntryRecord& entry, bool silent) {
  const char* refused = nullptr;
  switch (entry.type) {
    case ENT_UPDATE:
      if (!name_stays_inside(entry.oldName, false)) refused = entry.oldName;
      else if (!name_stays_inside(entry.newName, false)) refused = entry.newName;
      else if (!name_stays_inside(entry.backupName, true)) refused = entry.backupName;
      break;
    case ENT_ADD:
    case ENT_MKDIR:
    case ENT_EXTENSION:
      if (!name_stays_inside(entry.newName, false)) refused = entry.newName;
      break;
    default:
      if (!name_stays_inside(entry.oldName, false)) refused = entry.oldName;
      break;
  }
  if (!refused) return true;
  if (silent && name_marked(MARK_REFUSED, refused)) return false;
  name_mark(MARK_REFUSED, refused);
  if (silent) con_newline();
  con_message(MSG_NAME_REFUSED);
  if (silent) con_text(refused);
  entry_failed(entry.type, refused, 0);
  return false;
}

bool check_dir_writable(const char* name) {
  // Each directory is asked once.
  char dir[NAME_SIZE_MAX];
  const char* slash = strrchr(name, '\\');
  const size_t n = slash ? size_t(slash - name) : 0;
  memcpy(dir, name, n);
  dir[n] = 0;
  if (name_marked(MARK_WRITABLE, dir)) return true;
  if (name_marked(MARK_UNWRITABLE, dir)) return false;
  DosClearLastReason();
  const APIRET rc = DosQueryDirWritable(dir);
  // A directory missing yet is one an entry before makes; its parent was
  // asked for that entry.
  if (rc != ERROR_WRITE_PROTECT && rc != ERROR_ACCESS_DENIED) {
    name_mark(MARK_WRITABLE, dir);
    return true;
  }
  const int reason = DosQueryLastReason();
  name_mark(MARK_UNWRITABLE, dir);
  con_message(MSG_DIR_NOT_WRITABLE);
  con_text(n != 0 ? dir : ".");
  con_reason(reason);
  failure_add(ENT_MKDIR, n != 0 ? dir : ".", reason);
  return false;
}
