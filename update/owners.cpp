// The owners, groups and extended attributes of what the engine writes
// (owners.h).
#include "update/owners.h"

#include "console/console.h"
#include "update/update.h"

namespace {

constexpr uint32_t SET_ID_BITS = 06000;

struct OwnerCounts {
  uint32_t ownersNotSet;  // files, directories and links
  uint32_t attrsNotKept;  // files
};
OwnerCounts counts;

void owner_not_set(const char* name) {
  counts.ownersNotSet++;
  name_mark(MARK_OWNER_NOT_SET, name);
}

uint16_t shown(uint32_t n) { return n > 0xFFFF ? 0xFFFF : uint16_t(n); }

}  // namespace

void owners_reset() { counts = OwnerCounts{}; }

bool owners_give_file(HFILE h, const char* replaced, const char* newName, const ExtensionData* info) {
  const bool given = info != nullptr && (info->flags & EXT_HAS_MODE);
  // The old file's access ACL is the partner of its permission bits: it is
  // kept with them, when the package gives no mode. A mode from the package
  // is the whole of the new file's permissions.
  FILELIKE like;
  if (DosSetFileLike(h, replaced, given ? 0 : LIKE_ACL | LIKE_MODE, &like) != NO_ERROR) return false;
  if (like.attrsFailed) counts.attrsNotKept++;
  uint32_t mode = given ? info->mode : like.mode;
  if (!like.ownerSet) {
    owner_not_set(newName);
    mode &= ~SET_ID_BITS;
  }
  // The mode last: the set-ID bits go to a file that has its owner.
  return DosSetFileModeExact(h, mode) == NO_ERROR;
}

void owners_give_path(const char* name, const char* replaced, const char* noteName) {
  bool set = false;
  // A failure other than a refusal (the entry gone meanwhile) is the
  // entry's own to meet; its owner counts as not set.
  if (DosSetPathOwnerLike(name, replaced, &set) != NO_ERROR || !set) owner_not_set(noteName);
}

uint32_t owners_mode_for(const char* name, uint32_t mode) {
  if ((mode & SET_ID_BITS) == 0 || counts.ownersNotSet == 0) return mode;
  return name_marked(MARK_OWNER_NOT_SET, name) ? mode & ~SET_ID_BITS : mode;
}

void owners_report() {
  if (counts.ownersNotSet != 0) {
    con_message(MSG_OWNERS_NOT_SET);
    con_number(shown(counts.ownersNotSet));
  }
  if (counts.attrsNotKept != 0) {
    con_message(MSG_ATTRS_NOT_KEPT);
    con_number(shown(counts.attrsNotKept));
  }
}
