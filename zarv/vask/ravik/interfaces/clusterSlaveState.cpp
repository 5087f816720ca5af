/*
 * Turns a slave state number into a fixed name.
 */
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"

namespace Vask {
namespace Cluster {

const char *SlaveStateToString(uint32_t state) {
   // Must follow the order of SlaveState: 3 gives "Partitioned", while 5 is past the end and gives
   // "Unknown".
   static const char *const names[] = {"Live", "RAVIKUnreachable", "Dead", "Partitioned", "Isolated"};
   return state < sizeof(names) / sizeof(names[0]) ? names[state] : "Unknown";
}

}  // namespace Cluster
}  // namespace Vask
