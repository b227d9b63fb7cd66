// The owners, groups and extended attributes of what the engine writes
// (owners.h).
#include "update/owners.h"

#include "console/console.h"
#include "report/report.h"
#include "update/group.h"
#include "update/name_checks.h"
#include "update/undo.h"
#include "update/update.h"

const Ownership* entry_ownership;

namespace {

constexpr uint32_t SET_ID_BITS = 06000;

struct OwnerCounts {
  uint32_t ownersNotSet;  // files, directories and links given no inherited owner
  uint32_t attrsNotKept;  // files
  uint32_t marked;        // names marked MARK_OWNER_NOT_SET, listed ones too
};
OwnerCounts counts;
// Whether the file owners_give_file gave last got all its recorded owner
// and attributes.
bool fileComplete;

// A name whose owner could not be set gets no set-ID bit from a later
// stamp. An inherited owner is counted for the one line at the end; a
// recorded one makes the entry incomplete (false), and its name is listed.
bool owner_not_set(const char* name) {
  counts.marked++;
  name_mark(MARK_OWNER_NOT_SET, name);
  if (entry_ownership != nullptr && (entry_ownership->flags & OWN_HAS_OWNER)) return false;
  counts.ownersNotSet++;
  return true;
}

// Sets each recorded attribute with set(attribute); false when one could
// not be set (not permitted, not supported). The list was checked whole by
// the first pass.
template <class Set>
bool give_attrs(Set set) {
  const Ownership* own = entry_ownership;
  if (own == nullptr) return true;
  const uint8_t* p = own->attrs;
  const uint8_t* end = p + own->attrsSize;
  bool all = true;
  OwnershipAttr a;
  for (uint32_t i = 0; i < own->attrCount && own_attr_next(&p, end, &a); i++)
    if (set(a) != NO_ERROR) all = false;
  return all;
}

uint16_t shown(uint32_t n) { return n > 0xFFFF ? 0xFFFF : uint16_t(n); }

}  // namespace

void owners_reset() { counts = OwnerCounts{}; }

bool owners_give_file(HFILE h, const char* replaced, const char* newName, const ExtensionData* info) {
  const bool given = info != nullptr && (info->flags & EXT_HAS_MODE);
  const Ownership* own = entry_ownership;
  // The old file's access ACL is the partner of its permission bits: it is
  // kept with them, when the package gives no mode. A mode from the package
  // is the whole of the new file's permissions.
  FILELIKE like;
  ULONG fl = given ? 0 : LIKE_ACL | LIKE_MODE;
  if (own != nullptr && (own->flags & OWN_HAS_OWNER)) {
    fl |= LIKE_OWNER_GIVEN;
    like.uid = own->uid;
    like.gid = own->gid;
  }
  if (DosSetFileLike(h, replaced, fl, &like) != NO_ERROR) return false;
  if (like.attrsFailed) counts.attrsNotKept++;
  uint32_t mode = given ? info->mode : like.mode;
  fileComplete = true;
  if (!like.ownerSet) {
    fileComplete = owner_not_set(newName);
    mode &= ~SET_ID_BITS;
  }
  // The recorded attributes after the owner, whose change clears a
  // capability, and each over the one of its name the file took over.
  if (!give_attrs([&](const OwnershipAttr& a) { return DosSetFileAttr(h, a.name, a.value, a.valueSize); }))
    fileComplete = false;
  // The mode last: the set-ID bits go to a file that has its owner.
  return DosSetFileModeExact(h, mode) == NO_ERROR;
}

bool owners_file_complete() { return fileComplete; }

bool owners_give_path(const char* name, const char* replaced, const char* noteName) {
  const Ownership* own = entry_ownership;
  bool set = false;
  // A failure other than a refusal (the entry gone meanwhile) is the
  // entry's own to meet; its owner counts as not set.
  const APIRET rc = own != nullptr && (own->flags & OWN_HAS_OWNER) ? DosSetPathOwner(name, own->uid, own->gid, &set)
                                                                    : DosSetPathOwnerLike(name, replaced, &set);
  bool complete = true;
  if (rc != NO_ERROR || !set) complete = owner_not_set(noteName);
  if (!give_attrs([&](const OwnershipAttr& a) { return DosSetPathAttr(name, a.name, a.value, a.valueSize); }))
    complete = false;
  return complete;
}

void owners_outcome(uint8_t entryType, const char* name, bool complete, uint16_t* counter) {
  (*counter)++;
  if (complete) {
    con_message(MSG_SUCCESSFUL);
    return;
  }
  con_message(MSG_NOT_ALL_SET);
  failure_add(entryType, name, DosQueryLastReason());
}

void apply_ownership_entry(const EntryRecord& entry) {
  // In place, it prints no line of its own unless something fails.
  if (!entry_names_inside(entry, true)) return;
  // A file of that name still waiting in the write group lands first.
  group_wait_for_stamp(entry.newName);
  undo_keep_state(entry.newName);
  if (!owners_give_path(entry.newName, entry.newName, entry.newName)) entry_failed(ENT_ADD, entry.newName);
}

uint32_t owners_mode_for(const char* name, uint32_t mode) {
  if ((mode & SET_ID_BITS) == 0 || counts.marked == 0) return mode;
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
