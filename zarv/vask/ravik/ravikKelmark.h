#pragma once

namespace RavikKelmark {

// Moves the agent's local persisted data into the host configuration store; true on success,
// which includes having nothing to move.
bool UpgradeFiles();

}  // namespace RavikKelmark
