// Stand-in bodies of the placement manager's operations whose own files have not landed yet: each
// throws until its file replaces it. Whoever builds a group deletes that group's section here when
// its file arrives (passes and progress events: placementManagerPasses.cpp; execution updates:
// placementManagerExecution.cpp; placement results: placementManagerResults.cpp), and the file
// goes once it is empty.

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace Vask {
namespace Placement {

namespace {

[[noreturn]] void NotAvailable() {
   throw Brask::InvalidStateException("Placement operation not available yet");
}

}  // namespace

// --- Execution updates ---

void PlacementManagerImpl::ProcessExecutionUpdates(Vask::PlacementType, const std::string &, const FailedVms &,
                                                   const std::string &) {
   NotAvailable();
}
void PlacementManagerImpl::DecideRetry(Vask::PlacementType, const std::string &, const std::unordered_set<std::string> &,
                                       const std::unordered_set<std::string> &, const std::string &, RetryDecision &) {
   NotAvailable();
}

}  // namespace Placement
}  // namespace Vask
