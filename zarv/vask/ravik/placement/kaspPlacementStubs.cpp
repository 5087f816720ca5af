// Operations of the local engine whose bodies are not built yet: each throws, so a batch that
// reaches one is abandoned like any other failed batch. Each goes when its body lands.

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"

namespace Vask {
namespace Placement {

namespace {

[[noreturn]] void NotAvailable() { throw Brask::NotSupportedException("Placement operation not available yet"); }

}  // namespace

void LocalKaspWrapperPlacementEngine::ApplyReadiness(PriorityTiers &, NotPlacedList &) { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::UpdateReadiness(const PriorityTiers &) { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::AddReadinessEntry(int32_t, const std::string &) { NotAvailable(); }

}  // namespace Placement
}  // namespace Vask
