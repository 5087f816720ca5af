#pragma once

// The master's answer to the reservation requests of one host: for each VM asked about, whether
// failover capacity is held for it elsewhere. It crosses hosts as cluster message type 29, whose
// body is this list's text; when the requesting host is the master itself, the object is applied
// in-process and no message exists.
//
// Frame: total length (12 + n) and type 29, the 8-byte header of every agent message, then the
// payload length n and the payload, all integers little-endian. Payload: the entry count and a
// blank, then per entry the VM id as a length-prefixed string (length, blank, bytes), the result
// and a blank, the request time and a blank.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace MsgLib {
class Msg;
}  // namespace MsgLib

namespace Vask {

class VmReservationResult : public Brask::ObjectImpl {
public:
   enum : uint32_t { kMsgType = 29 };

   enum ResultValue : int32_t {
      RESOURCE_RESERVED = 0,
      // No capacity, with a complete view of the cluster.
      NO_RESOURCE = 1,
      // No capacity known, with an incomplete view; also a host's own answer while it is isolated.
      UNKNOWN_RESOURCE = 2,
      // The request itself could not be served.
      RESERVATION_FAILED = 3,
   };

   struct Entry {
      std::string vmId;
      ResultValue result;
      // The requesting host's time of the request answered, handed back unchanged.
      int64_t requestTime;
   };

   // Empty; only the reader starts this way, every result the master builds has an entry.
   VmReservationResult() = default;
   VmReservationResult(const std::string &vmId, ResultValue result, int64_t requestTime);
   ~VmReservationResult() override;

   // Appended in order; entries are never merged, a VM may appear twice.
   void Add(const std::string &vmId, ResultValue result, int64_t requestTime);
   const std::vector<Entry> &GetEntries() const { return _entries; }

   // The payload text (ends with a blank).
   void Serialize(std::ostream &out) const;
   std::string Serialize() const;
   // Reads a payload text into out (replaced only on success). False for a count below 1, a
   // failed VM id or a missing number; a text that ends right after a number stops early with
   // the entries read so far.
   static bool Deserialize(const std::string &text, Brask::Ref<VmReservationResult> &out);

   // The whole type-29 message of this result.
   Brask::Ref<MsgLib::Msg> ToMsg() const;
   // Checks a received type-29 frame and reads its payload. Null, after an error line on the
   // "Policy" logger, for a frame too short, a payload length that does not match the frame or a
   // payload that does not read.
   static Brask::Ref<VmReservationResult> FromMsg(MsgLib::Msg *msg);

   std::string ToString() const override;

private:
   std::vector<Entry> _entries;
};

}  // namespace Vask
