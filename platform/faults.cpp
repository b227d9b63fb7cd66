// Call counts, the trace hook and injected failures of the counted services.
//
// Tests make the nth call of a service fail to see what the engine does when
// a write, a rename or an fsync goes wrong. An injected failure happens
// before the service touches anything, so the call has no effect at all.
#include <errno.h>

#include "platform/internal.h"

namespace {

// Per service: calls since the start or the last reset, and the call number
// that is to fail (0: none).
ULONG callCount[SVC_COUNT];
ULONG failAt[SVC_COUNT];
bool unsupported[SVC_COUNT];
PlatformTraceFn traceFn = nullptr;

APIRET injected_error(PlatformService service) {
  switch (service) {
    case SVC_READ:
    case SVC_WRITE: return ERROR_WRITE_FAULT;
    case SVC_FSYNC: return ERROR_DISK_FULL;
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

namespace platform_detail {

APIRET service_enter(PlatformService service, HFILE hf, ULONG count) {
  const ULONG n = ++callCount[service];
  if (traceFn != nullptr) traceFn(service, hf, count);
  if (unsupported[service]) return ERROR_NOT_SUPPORTED;
  if (failAt[service] != 0 && n == failAt[service]) {
    failAt[service] = 0;
    const APIRET rc = injected_error(service);
    keep_reason(rc == ERROR_WRITE_FAULT ? EIO : rc == ERROR_DISK_FULL ? ENOSPC : EACCES);
    return rc;
  }
  return NO_ERROR;
}

}  // namespace platform_detail

void platform_fail_call(PlatformService service, ULONG nth) {
  if (service < 0 || service >= SVC_COUNT) return;
  failAt[service] = nth == 0 ? 0 : callCount[service] + nth;
}

void platform_make_unsupported(PlatformService service, bool on) {
  if (service < 0 || service >= SVC_COUNT) return;
  unsupported[service] = on;
}

ULONG platform_call_count(PlatformService service) {
  if (service < 0 || service >= SVC_COUNT) return 0;
  return callCount[service];
}

void platform_reset_calls() {
  for (int s = 0; s < SVC_COUNT; ++s) {
    callCount[s] = 0;
    failAt[s] = 0;
    unsupported[s] = false;
  }
  // A test that changed files behind the services' back starts afresh.
  platform_detail::names_changed();
}

void platform_set_trace(PlatformTraceFn fn) { traceFn = fn; }
