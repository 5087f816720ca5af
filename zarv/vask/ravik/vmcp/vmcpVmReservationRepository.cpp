/*
 * Two hash maps keyed by VM id carry the state: a request is stored first, and a reservation is
 * then accepted only against that stored request. Cancelling, expiry and the removal of a host's
 * requests erase from both maps, so that a request does not outlive the reservation that ended.
 * Refusals come back as false with a log line, not as exceptions. Request ages are measured
 * against a time the caller passes in, reservation ages against this process's monotonic clock,
 * and the two are not compared with each other.
 */
#include "zarv/vask/ravik/vmcp/vmcpVmReservationRepository.h"

#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/vmcp/vmcpLog.h"

namespace Vask {
namespace Vmcp {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace {

// In microseconds like the request times it is compared with: 300 s * 1000000.
constexpr int64_t kDuplicateWindowMicros = 300000000;

}  // namespace

// The static is set up once, on the first call, which C++ guards against concurrent callers; later
// calls return the same pointer.
Brask::Service::Logger *VmcpLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Vmcp").Detach();
   return logger;
}

void VmcpVmReservationRepository::AddReservationRequest(const std::string &vmId, const std::string &hostId,
                                                        int64_t requestTime, int32_t type) {
   // Overwriting replaces host, time and type together, so a repeated request also restarts its
   // duplicate window.
   _reservationRequests[vmId] = VmReservationRequestEntry{hostId, requestTime, type};
}

bool VmcpVmReservationRepository::RemoveReservationRequest(const std::string &vmId) {
   if (_reservationRequests.erase(vmId) == 0) {
      return false;
   }
   LogVmcp(kLogVerbose, "Remove VM reservation request: %1", vmId);
   return true;
}

bool VmcpVmReservationRepository::HasReservationRequest(const std::string &vmId, const std::string &hostId,
                                                        int64_t time) const {
   auto it = _reservationRequests.find(vmId);
   if (it == _reservationRequests.end()) {
      return false;
   }
   // This must come before the time check: the one-argument overload passes time 0, which says
   // nothing about age.
   if (hostId.empty()) {
      return true;
   }
   if (it->second.IdOfHostIssueRequest != hostId) {
      return false;
   }
   // The bound is inclusive: with a stored time of 5000000, a time of 305000000 gives 300000000
   // and still counts, while 305000001 does not.
   return time - it->second.requestIssueTime <= kDuplicateWindowMicros;
}

// When the answer is false, out keeps what the caller had in it.
bool VmcpVmReservationRepository::GetReservationRequest(const std::string &vmId, VmReservationRequestEntry &out) const {
   auto it = _reservationRequests.find(vmId);
   if (it == _reservationRequests.end()) {
      return false;
   }
   out = it->second;
   return true;
}

// All checks run before the first write, so a refusal leaves both maps as they were. The request
// stays after a success, because the removal by host finds the reservation through it. hostId is
// the host reserved on and is not compared with the requesting host.
bool VmcpVmReservationRepository::AddReservation(const std::string &vmId, const std::string &hostId, int32_t type) {
   if (_reservations.count(vmId) != 0) {
      LogVmcp(kLogError, "There is already a reservation for VM %1. skip", vmId);
      return false;
   }
   auto request = _reservationRequests.find(vmId);
   if (request == _reservationRequests.end()) {
      LogVmcp(kLogVerbose, "Can't find the reservation request for VM %1. skip", vmId);
      return false;
   }
   if (request->second.ReservationType != type) {
      LogVmcp(kLogInfo, "The type of reservation request %1 is different from the original type %2 for VM %3. skip",
              request->second.ReservationType, type, vmId);
      return false;
   }
   _reservations[vmId] =
      VmReservationEntry{Brask::System::GetMonotonicMicros(), hostId, request->second.ReservationType};
   LogVmcp(kLogVerbose, "Add VM reservation: VM %1 host %2 type %3", vmId, hostId, type);
   return true;
}

bool VmcpVmReservationRepository::GetReservation(const std::string &vmId, std::string &hostId, int32_t &type) const {
   auto it = _reservations.find(vmId);
   if (it == _reservations.end()) {
      return false;
   }
   hostId = it->second.ReservedHostId;
   type = it->second.ReservationType;
   return true;
}

bool VmcpVmReservationRepository::CancelVmReservation(const std::string &vmId) {
   // The request goes whether or not a reservation exists, so a false return can still have
   // changed the repository.
   RemoveReservationRequest(vmId);
   if (_reservations.erase(vmId) == 0) {
      return false;
   }
   LogVmcp(kLogVerbose, "Cancel VM reservation: %1", vmId);
   return true;
}

void VmcpVmReservationRepository::CancelVmReservations(const std::set<std::string> &vmIds) {
   for (const std::string &vmId : vmIds) {
      CancelVmReservation(vmId);
   }
}

bool VmcpVmReservationRepository::RemoveExpiredReservations(int64_t ageLimitSec, bool &anyRemoved) {
   anyRemoved = false;
   const int64_t now = Brask::System::GetMonotonicMicros();
   // Microseconds, to match creationTime: 180 becomes 180000000, and a reservation of exactly that
   // age is removed.
   const int64_t limit = ageLimitSec * 1000000;
   for (auto it = _reservations.begin(); it != _reservations.end();) {
      if (now - it->second.creationTime >= limit) {
         LogVmcp(kLogInfo, "Remove expired reservation for VM %1", it->first);
         // Must run before the erase below, which destroys the string that it->first refers to. It
         // touches only the other map, so the iterator stays valid.
         RemoveReservationRequest(it->first);
         it = _reservations.erase(it);
         anyRemoved = true;
      } else {
         ++it;
      }
   }
   return !_reservations.empty();
}

void VmcpVmReservationRepository::RemoveReservationRequestsFromHosts(const std::set<std::string> &hostIds) {
   for (auto it = _reservationRequests.begin(); it != _reservationRequests.end();) {
      if (hostIds.count(it->second.IdOfHostIssueRequest) != 0) {
         LogVmcp(kLogVerbose, "Remove VM reservation request for VM %1 from host %2", it->first,
                 it->second.IdOfHostIssueRequest);
         // The key is still read here, so this comes before the request's own erase. It does
         // nothing for a VM that has a request but no reservation.
         _reservations.erase(it->first);
         it = _reservationRequests.erase(it);
      } else {
         ++it;
      }
   }
}

}  // namespace Vmcp
}  // namespace Vask
