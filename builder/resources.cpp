// The builder's resource table: it has none. The platform layer that the
// builder shares with the engine expects one (the engine's holds its message
// table), and the builder never asks for a resource.
#include "platform/os2.h"

const ResourceEntry platform_resources[] = {{0, 0, nullptr, 0}};
const ULONG platform_resource_count = 0;
