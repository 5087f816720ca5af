/*
 * Keeps the published execution manager in one process-wide slot, so that callers of Get depend on
 * the interface and not the implementation.
 */
#include "zarv/vask/ravik/interfaces/executionManager.h"

#include "zarv/common/zarvPublished.h"

namespace Vask {
namespace Execution {

using Brask::Ref;

namespace {

ZarvPublished<ExecutionManager> gInstance;

}  // namespace

Ref<ExecutionManager> ExecutionManager::Get() { return gInstance.Get(); }

void ExecutionManager::Publish(const Ref<ExecutionManager> &manager) { gInstance.Set(manager); }

}  // namespace Execution
}  // namespace Vask
