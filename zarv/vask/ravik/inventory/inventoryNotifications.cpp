/*
 * Turns a VM reservation request into text and back, and prints it for reading. The text holds the
 * VM count, each VM id with its placement type as a number, then the host id and the issue time.
 * Reading expects the same order, so both sides must change together.
 */
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"

#include <sstream>

#include "zarv/common/agentUtil.h"

namespace Vask {
namespace Notifications {

void VmReservationRequest::Serialize(std::ostream &out) const {
   out << _vms.size() << ' ';
   for (const auto &[vmId, type] : _vms) {
      WriteString(vmId, out);
      out << static_cast<int32_t>(type) << ' ';
   }
   WriteString(_hostId, out);
   out << _issueTime;
}

void VmReservationRequest::Serialize(std::string &out) const {
   std::ostringstream stream;
   Serialize(stream);
   out = stream.str();
}

bool VmReservationRequest::Deserialize(std::istream &in) {
   int32_t count = 0;
   // A count of zero or less is refused just like an unreadable one.
   if (!(in >> count) || count <= 0) {
      return false;
   }
   // Input that ends early stops the loop without an error, but the reads of host and time below
   // then fail, so it is refused.
   for (int32_t i = 0; i < count && !(in >> std::ws).eof(); ++i) {
      std::string vmId;
      int32_t type = 0;
      if (!ReadString(in, vmId) || !(in >> type)) {
         return false;
      }
      _vms[vmId] = static_cast<Vask::PlacementType>(type);
   }
   std::string hostId;
   int64_t issueTime = 0;
   // A request whose host or time does not read is refused rather than taken with a zero time.
   if (!ReadString(in, hostId) || !(in >> issueTime)) {
      return false;
   }
   _hostId = hostId;
   _issueTime = issueTime;
   return true;
}

bool VmReservationRequest::Deserialize(const std::string &text) {
   std::istringstream in(text);
   return Deserialize(in);
}

void VmReservationRequest::ToString(std::ostream &out) const {
   out << "hostId=" << _hostId << " issueTime=" << _issueTime;
   for (const auto &[vmId, type] : _vms) {
      out << " vmId=" << vmId << " placementType=" << static_cast<int32_t>(type);
   }
}

std::string VmReservationRequest::ToString() const {
   std::ostringstream out;
   ToString(out);
   return out.str();
}

}  // namespace Notifications
}  // namespace Vask
