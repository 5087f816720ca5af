#pragma once

// The master's component-protection reservation data: per VM the request a host sent and, once
// placement recommended a host, the reservation on it. A VM holds a reservation only beside a
// request of the same type, which ties the reservation to the host that asked for it. The
// repository has no lock: its owner, the reservation manager, uses it only under its own lock and
// hands out copies.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Vmcp {

struct VmReservationEntry {
   // The master's monotonic microseconds when the reservation was made.
   int64_t creationTime = 0;
   std::string ReservedHostId;
   // A Vask::PlacementType value.
   int32_t ReservationType = 0;
};

struct VmReservationRequestEntry {
   std::string IdOfHostIssueRequest;
   // The requesting host's own monotonic microseconds: only differences of one host's times mean
   // anything.
   int64_t requestIssueTime = 0;
   int32_t ReservationType = 0;
};

class VmcpVmReservationRepository : public Brask::ObjectImpl {
public:
   using Reservations = std::unordered_map<std::string, VmReservationEntry>;
   using ReservationRequests = std::unordered_map<std::string, VmReservationRequestEntry>;

   // Replaces any earlier request of the VM.
   void AddReservationRequest(const std::string &vmId, const std::string &hostId, int64_t requestTime, int32_t type);
   bool RemoveReservationRequest(const std::string &vmId);
   // Whether the VM has a request from that host at most 300 s older than time (a later stored time
   // counts as within). An empty host id asks only whether the VM has a request at all.
   bool HasReservationRequest(const std::string &vmId, const std::string &hostId, int64_t time) const;
   bool HasReservationRequest(const std::string &vmId) const { return HasReservationRequest(vmId, "", 0); }
   bool GetReservationRequest(const std::string &vmId, VmReservationRequestEntry &out) const;
   void GetReservationRequests(ReservationRequests &out) const { out = _reservationRequests; }

   // Refused (false, with a line) when the VM holds a reservation already, has no request, or its
   // request is of another type.
   bool AddReservation(const std::string &vmId, const std::string &hostId, int32_t type);
   bool GetReservation(const std::string &vmId, std::string &hostId, int32_t &type) const;
   void GetReservations(Reservations &out) const { out = _reservations; }

   // Drops the VM's request and its reservation; true when there was a reservation.
   bool CancelVmReservation(const std::string &vmId);
   void CancelVmReservations(const std::set<std::string> &vmIds);
   // Drops every reservation at least ageLimitSec old, with its request; answers whether any
   // reservation remains.
   bool RemoveExpiredReservations(int64_t ageLimitSec, bool &anyRemoved);
   // Drops the requests these hosts sent, with their reservations.
   void RemoveReservationRequestsFromHosts(const std::set<std::string> &hostIds);

   // The master's data of an earlier term is not carried into a new one.
   void Clear() {
      _reservations.clear();
      _reservationRequests.clear();
   }

private:
   Reservations _reservations;
   ReservationRequests _reservationRequests;
};

}  // namespace Vmcp
}  // namespace Vask
