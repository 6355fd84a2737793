#pragma once
#include <windows.h>

// One topology node of a filter, as KSPROPERTY_TOPOLOGY_NODES lists it.
struct KsTopologyNode {
    static constexpr ULONG kTag = 0x454E4F4E;  // "NONE" in memory order

    ULONG nodeId = 0;
    ULONG tag = kTag;
    GUID nodeType = GUID_NULL;
};
