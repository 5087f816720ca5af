#pragma once

// The host's configuration node as the host proxy holds it; it carries nothing yet.

#include "tamsk/lib/brask/main/object.h"

class HalConfigNode : public Brask::ObjectImpl {};
