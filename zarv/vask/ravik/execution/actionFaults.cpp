/*
 * Turns a failure into a fault an action can end with. FaultOfCurrentException rethrows the
 * exception in flight to sort it by type, and SystemErrorWithReason wraps the text of whatever
 * carries no fault of its own.
 */
#include "zarv/vask/ravik/execution/actionFaults.h"

#include <exception>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"

namespace Vask {
namespace Execution {

Brask::Ref<Pektra::MethodFault> SystemErrorWithReason(const std::string &reason) {
   Brask::Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   return fault;
}

Brask::Ref<Pektra::MethodFault> FaultOfCurrentException() {
   try {
      // A bare throw needs an exception being handled; outside a catch block it ends the process
      // through std::terminate.
      throw;
   } catch (const Pektra::MethodFault::Exception &e) {
      // An API exception may hold no fault; its message is then wrapped, so the result is never
      // null.
      if (e.GetFault() != nullptr) {
         return Brask::Ref<Pektra::MethodFault>(e.GetFault());
      }
      return SystemErrorWithReason(e.GetMessage());
   } catch (const Brask::Exception &e) {
      return SystemErrorWithReason(e.GetMessage());
   } catch (const std::exception &e) {
      return SystemErrorWithReason(e.what());
   } catch (...) {
      return SystemErrorWithReason("Unknown exception");
   }
}

}  // namespace Execution
}  // namespace Vask
