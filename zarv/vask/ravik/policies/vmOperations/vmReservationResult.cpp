#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"

#include <endian.h>

#include <cstring>
#include <sstream>

#include "zarv/common/clusterBytes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {

using Brask::Service::kLogError;
using Policies::LogPolicy;

VmReservationResult::VmReservationResult(const std::string &vmId, ResultValue result, int64_t requestTime) {
   Add(vmId, result, requestTime);
}

VmReservationResult::~VmReservationResult() = default;

void VmReservationResult::Add(const std::string &vmId, ResultValue result, int64_t requestTime) {
   _entries.push_back({vmId, result, requestTime});
}

void VmReservationResult::Serialize(std::ostream &out) const {
   out << _entries.size() << ' ';
   for (const Entry &entry : _entries) {
      WriteString(entry.vmId, out);
      out << static_cast<int32_t>(entry.result) << ' ' << entry.requestTime << ' ';
   }
}

std::string VmReservationResult::Serialize() const {
   std::ostringstream out;
   Serialize(out);
   return out.str();
}

bool VmReservationResult::Deserialize(const std::string &text, Brask::Ref<VmReservationResult> &out) {
   std::istringstream in(text);
   int32_t count = 0;
   if (!(in >> count) || count < 1) {
      return false;
   }
   Brask::Ref<VmReservationResult> result = Brask::MakeRef<VmReservationResult>();
   for (int32_t i = 0; i < count; ++i) {
      // A text that ends right after the previous number has no more entries; one that goes on,
      // even by a single blank, must hold a whole entry.
      if (in.eof()) {
         break;
      }
      std::string vmId;
      if (!ReadString(in, vmId)) {
         return false;
      }
      int32_t value = 0;
      int64_t requestTime = 0;
      if (!(in >> value >> requestTime)) {
         return false;
      }
      result->Add(vmId, static_cast<ResultValue>(value), requestTime);
   }
   out = result;
   return true;
}

Brask::Ref<MsgLib::Msg> VmReservationResult::ToMsg() const {
   const std::string text = Serialize();
   const uint32_t length = static_cast<uint32_t>(text.size());
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(sizeof(uint32_t)) + length, kMsgType));
   Cluster::PutU32(msg->GetBody(), length);
   std::memcpy(msg->GetBody() + sizeof(uint32_t), text.data(), text.size());
   return msg;
}

Brask::Ref<VmReservationResult> VmReservationResult::FromMsg(MsgLib::Msg *msg) {
   const uint32_t body = msg->GetLength() < sizeof(MsgLib::MsgHdr) ? 0 : msg->GetBodyLength();
   if (body < sizeof(uint32_t)) {
      LogPolicy(kLogError, "Short RAVIKVmReservationResultMsg");
      return {};
   }
   // Widened: a payload length near the top of the range must not wrap to a match.
   const uint64_t expected = static_cast<uint64_t>(Cluster::GetU32(msg->GetBody())) + sizeof(uint32_t);
   if (expected != body) {
      LogPolicy(kLogError, "Expected RAVIKVmReservationResultMsg length of %1, but got %2", expected, body);
      return {};
   }
   Brask::Ref<VmReservationResult> result;
   if (!Deserialize(std::string(msg->GetBody() + sizeof(uint32_t), body - sizeof(uint32_t)), result)) {
      LogPolicy(kLogError, "Deserializing RAVIKVmReservationResultMsg failed");
      return {};
   }
   return result;
}

std::string VmReservationResult::ToString() const {
   std::ostringstream out;
   out << "VmReservationResult(";
   const char *separator = "";
   for (const Entry &entry : _entries) {
      out << separator << entry.vmId << ": " << static_cast<int32_t>(entry.result) << " @" << entry.requestTime;
      separator = ", ";
   }
   out << ')';
   return out.str();
}

}  // namespace Vask
