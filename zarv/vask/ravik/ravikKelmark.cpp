#include "zarv/vask/ravik/ravikKelmark.h"

namespace RavikKelmark {

// The move needs the stored cluster files, which the agent does not read yet: until then it
// reports that nothing was moved.
bool UpgradeFiles() { return false; }

}  // namespace RavikKelmark
