// Patch command streams for tests: a simple correct diff, and entries built
// from an old and a new content.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "package/extension.h"
#include "package/patch.h"
#include "package/records.h"
#include "package/writer.h"

namespace harness {

// Copies the common prefix and suffix, skips the old middle and inserts the
// new one: correct for any pair, small for local edits.
inline std::vector<uint8_t> simple_patch(const std::string& oldData, const std::string& newData) {
  size_t prefix = 0;
  while (prefix < oldData.size() && prefix < newData.size() && oldData[prefix] == newData[prefix])
    prefix++;
  size_t suffix = 0;
  while (suffix < oldData.size() - prefix && suffix < newData.size() - prefix &&
         oldData[oldData.size() - 1 - suffix] == newData[newData.size() - 1 - suffix])
    suffix++;
  std::vector<uint8_t> out;
  PatchWriter w(&out);
  w.copy(prefix);
  size_t oldMid = oldData.size() - prefix - suffix, newMid = newData.size() - prefix - suffix;
  const uint8_t* mid = reinterpret_cast<const uint8_t*>(newData.data()) + prefix;
  size_t same = oldMid < newMid ? oldMid : newMid;
  w.replace(mid, same);
  w.skip(oldMid - same);
  w.insert(mid + same, newMid - same);
  w.copy(suffix);
  w.finish();
  return out;
}

// An ENT_UPDATE entry from oldData to newData with its checksums and sizes.
inline std::pair<EntryRecord, std::string> update_entry(const char* oldName, const char* backupName,
                                                        const char* newName,
                                                        const std::string& oldData,
                                                        const std::string& newData,
                                                        uint16_t time = 0x6000, uint16_t date = 0x5A21) {
  EntryRecord e = entry_record_make(ENT_UPDATE, oldName, backupName, newName);
  e.oldChecksum = checksum(oldData);
  e.newChecksum = checksum(newData);
  e.oldSize = uint32_t(oldData.size());
  e.newSize = uint32_t(newData.size());
  e.fileTime = time;
  e.fileDate = date;
  std::vector<uint8_t> p = simple_patch(oldData, newData);
  return {e, std::string(p.begin(), p.end())};
}

inline std::pair<EntryRecord, std::string> add_entry(const char* name, const std::string& data,
                                                     uint16_t time = 0x6000, uint16_t date = 0x5A21) {
  EntryRecord e = entry_record_make(ENT_ADD, "", "", name);
  e.newSize = uint32_t(data.size());
  e.newChecksum = checksum(data);
  e.fileTime = time;
  e.fileDate = date;
  return {e, data};
}

// A delta entry (an extension entry) from oldData under name to newData,
// with its checksums and sizes; delta is the entry's data.
inline std::pair<EntryRecord, std::string> delta_entry(const char* name, const std::string& oldData,
                                                       const std::string& newData,
                                                       const std::vector<uint8_t>& delta) {
  EntryRecord e = entry_record_make(ENT_EXTENSION, name, "", name);
  e.oldChecksum = checksum(oldData);
  e.newChecksum = checksum(newData);
  e.oldSize = uint32_t(oldData.size());
  e.newSize = uint32_t(newData.size());
  return {e, std::string(delta.begin(), delta.end())};
}

// An extension entry of name whose data is x as the formatter writes it.
inline std::pair<EntryRecord, std::string> extension_entry(const char* name, const ExtensionData& x) {
  std::string data(EXT_DATA_MAX, '\0');
  data.resize(extension_format(x, reinterpret_cast<uint8_t*>(data.data())));
  return {entry_record_make(ENT_EXTENSION, "", "", name), data};
}

inline std::vector<uint8_t> package_of(uint16_t flags,
                                       const std::vector<std::pair<EntryRecord, std::string>>& entries) {
  PackageStream s;
  s.header(package_header_make(uint16_t(entries.size()), flags, "", nullptr));
  for (const auto& [record, data] : entries) s.entry(record, bytes(data));
  return s.bytes;
}

}  // namespace harness
