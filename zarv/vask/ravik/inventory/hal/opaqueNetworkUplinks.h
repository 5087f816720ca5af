#pragma once

// The physical adapters that carry an opaque (externally managed) network on the host.

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

// The adapters of the first opaque switch that serves every physical-adapter zone of the network
// (found in the host's network information by identifier and type), one entry per adapter
// reference of the switch in its order, null for a reference that names no physical adapter. The
// out reference keeps what it held when no switch serves the network or the switch lists no
// adapters; otherwise its array (a new one when it was null) is emptied and filled.
void FindOpaqueNetworkUplinks(const Tamsk::Host::NetworkInfo *info, const Tamsk::Host::OpaqueNetworkInfo *network,
                              Brask::Ref<Pektra::DataArray<Tamsk::Host::PhysicalNic>> &out);
