#include "zarv/vask/ravik/placement/placementDataSource.h"
