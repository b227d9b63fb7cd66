// The program-wide resource table that the platform layer expects; the
// stream tests use no resources.
#include "platform/os2.h"

const ResourceEntry platform_resources[] = {{0, 0, nullptr, 0}};
const ULONG platform_resource_count = 0;
