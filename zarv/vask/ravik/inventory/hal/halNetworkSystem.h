#pragma once

// The host's network system as the host proxy holds it. It carries nothing yet: having one tells
// callers that the host can report its network configuration.

#include "tamsk/lib/brask/main/object.h"

class HalNetworkSystem : public Brask::ObjectImpl {};
