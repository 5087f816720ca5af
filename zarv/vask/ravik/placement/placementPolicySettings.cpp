#include "zarv/vask/ravik/placement/placementPolicySettings.h"
