// The resources compiled into the program: DosGetResource and its two
// companions over the table platform_resources, which the program links.
// This file stands alone so that programs without resources need no table.
#include "platform/os2.h"

namespace {

const ResourceEntry* find_resource(ULONG type, ULONG id) {
  for (ULONG i = 0; i < platform_resource_count; ++i) {
    if (platform_resources[i].type == type && platform_resources[i].id == id) return &platform_resources[i];
  }
  return nullptr;
}

}  // namespace

APIRET DosGetResource(HMODULE /*hmod*/, ULONG idType, ULONG idName, void** ppb) {
  if (ppb == nullptr) return ERROR_INVALID_PARAMETER;
  const ResourceEntry* r = find_resource(idType, idName);
  if (r == nullptr) return ERROR_RESOURCE_NOT_FOUND;
  // The data stays in the program image; the caller only reads it.
  *ppb = const_cast<unsigned char*>(r->data);
  return NO_ERROR;
}

APIRET DosQueryResourceSize(HMODULE /*hmod*/, ULONG idType, ULONG idName, ULONG* pulsize) {
  if (pulsize == nullptr) return ERROR_INVALID_PARAMETER;
  const ResourceEntry* r = find_resource(idType, idName);
  if (r == nullptr) return ERROR_RESOURCE_NOT_FOUND;
  *pulsize = r->size;
  return NO_ERROR;
}

APIRET DosFreeResource(void* pb) {
  // Nothing was allocated; only a pointer that DosGetResource gave is taken.
  for (ULONG i = 0; i < platform_resource_count; ++i) {
    if (platform_resources[i].data == pb) return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}
