#pragma once

// The host's network system as the host proxy holds it. It carries nothing: having one tells
// callers that the host can report its network configuration, which they then read from the host's
// configuration manager through the connection.

#include "tamsk/lib/brask/main/object.h"

class HalNetworkSystem : public Brask::ObjectImpl {};
