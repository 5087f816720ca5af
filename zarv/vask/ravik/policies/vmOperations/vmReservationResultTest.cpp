// The reservation result's message: the writer's bytes, the reader on hand-made frames (every
// check it makes, and the early end of a payload that stops right after a number), and a round
// trip of awkward VM ids.

#include <endian.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Vask::VmReservationResult;

// Total length, type, payload length (all little-endian), then the payload.
std::string Frame(uint32_t total, uint32_t type, uint32_t payloadLength, const std::string &payload) {
   std::string frame(12, '\0');
   const uint32_t words[3] = {htole32(total), htole32(type), htole32(payloadLength)};
   std::memcpy(frame.data(), words, sizeof(words));
   return frame + payload;
}
std::string Frame(const std::string &payload) {
   return Frame(static_cast<uint32_t>(12 + payload.size()), 29, static_cast<uint32_t>(payload.size()), payload);
}

// The received message of those bytes; its length is the number of bytes.
Ref<MsgLib::Msg> MsgOf(const std::string &bytes) {
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(bytes.size() - 8), 29));
   std::memcpy(msg->GetBody(), bytes.data() + 8, bytes.size() - 8);
   return msg;
}

std::string BytesOf(const Ref<MsgLib::Msg> &msg) { return std::string(msg->GetBuffer(), msg->GetLength()); }

struct Triple {
   std::string vmId;
   int32_t result;
   int64_t time;
   bool operator==(const Triple &other) const {
      return vmId == other.vmId && result == other.result && time == other.time;
   }
};

std::vector<Triple> TriplesOf(const Ref<VmReservationResult> &result) {
   std::vector<Triple> out;
   for (const auto &entry : result->GetEntries()) {
      out.push_back({entry.vmId, static_cast<int32_t>(entry.result), entry.requestTime});
   }
   return out;
}

class VmReservationResultTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Errors() { return ZarvTesting::Texts(capture_, kLogError, "Policy"); }

   Brask::Service::LogCapture capture_{{"Default", "Policy"}};
};

TEST_F(VmReservationResultTest, OneEntryIsThirteenBytesInAFrameOfTwentyFive) {
   Ref<VmReservationResult> result =
      Brask::MakeRef<VmReservationResult>("vm-1", VmReservationResult::RESOURCE_RESERVED, 42);
   EXPECT_EQ(result->Serialize(), "1 4 vm-10 42 ");
   Ref<MsgLib::Msg> msg = result->ToMsg();
   EXPECT_EQ(msg->GetLength(), 25u);
   EXPECT_EQ(msg->GetType(), 29u);
   EXPECT_EQ(BytesOf(msg), Frame(25, 29, 13, "1 4 vm-10 42 "));

   Ref<VmReservationResult> read = VmReservationResult::FromMsg(msg.GetPtr());
   ASSERT_TRUE(read);
   EXPECT_THAT(TriplesOf(read), testing::ElementsAre(Triple{"vm-1", 0, 42}));
}

TEST_F(VmReservationResultTest, EntriesKeepTheirOrderAndAwkwardIdsRoundTrip) {
   const std::string blanks = "/dunmar/volumes/ds 1/vm 42/vm 42.cfg";
   Ref<VmReservationResult> result = Brask::MakeRef<VmReservationResult>(blanks, VmReservationResult::NO_RESOURCE, -7);
   result->Add("vm-2", VmReservationResult::RESERVATION_FAILED, 9000000000LL);
   // The same VM twice stays twice.
   result->Add("vm-2", VmReservationResult::UNKNOWN_RESOURCE, 0);
   Ref<MsgLib::Msg> msg = result->ToMsg();
   const std::string bytes = BytesOf(msg);
   const std::string payload = result->Serialize();
   EXPECT_EQ(bytes, Frame(payload));
   EXPECT_EQ(payload.rfind("3 ", 0), 0u);
   EXPECT_EQ(payload.back(), ' ');

   Ref<VmReservationResult> read = VmReservationResult::FromMsg(MsgOf(bytes).GetPtr());
   ASSERT_TRUE(read);
   EXPECT_THAT(TriplesOf(read),
               testing::ElementsAre(Triple{blanks, 1, -7}, Triple{"vm-2", 3, 9000000000LL}, Triple{"vm-2", 2, 0}));
   EXPECT_TRUE(Errors().empty());
}

TEST_F(VmReservationResultTest, TwoEntriesStartWithTheirCount) {
   Ref<VmReservationResult> result =
      Brask::MakeRef<VmReservationResult>("vm-1", VmReservationResult::RESOURCE_RESERVED, 1);
   result->Add("vm-2", VmReservationResult::NO_RESOURCE, 2);
   Ref<MsgLib::Msg> msg = result->ToMsg();
   const std::string payload = "2 4 vm-10 1 4 vm-21 2 ";
   EXPECT_EQ(BytesOf(msg), Frame(payload));
   EXPECT_EQ(msg->GetLength(), 12 + payload.size());
}

// Each refused frame with the one error line it gives; none yields a result.
TEST_F(VmReservationResultTest, AFrameThatDoesNotHoldTogetherIsDroppedWithItsLine) {
   struct Case {
      std::string name;
      std::string bytes;
      std::string line;
   };
   const std::string failed = "Deserializing RAVIKVmReservationResultMsg failed";
   const std::vector<Case> cases = {
      // Total 11: three bytes after the header, no room for the payload length.
      {"short", Frame(11, 29, 0, "").substr(0, 11), "Short RAVIKVmReservationResultMsg"},
      {"header only", Frame(8, 29, 0, "").substr(0, 8), "Short RAVIKVmReservationResultMsg"},
      // Whatever the payload says, the length field decides.
      {"length too small", Frame(25, 29, 12, "1 4 vm-10 42 "),
       "Expected RAVIKVmReservationResultMsg length of 16, but got 17"},
      {"length too large", Frame(25, 29, 14, "1 4 vm-10 42 "),
       "Expected RAVIKVmReservationResultMsg length of 18, but got 17"},
      {"length wrapping", Frame(25, 29, 0xfffffffdu, "1 4 vm-10 42 "),
       "Expected RAVIKVmReservationResultMsg length of 4294967297, but got 17"},
      {"count 0", Frame("0 "), failed},
      {"count -1", Frame("-1 4 vm-10 42 "), failed},
      {"no count", Frame(""), failed},
      {"not a number", Frame("x 4 vm-10 42 "), failed},
      // The writer's text ends with a blank, so a missing third entry cannot be read.
      {"count 3, two entries", Frame("3 4 vm-10 1 4 vm-21 2 "), failed},
      {"id cut short", Frame("1 9 vm-1"), failed},
      {"id too long", Frame("1 2049 " + std::string(2049, 'v') + "0 1 "), failed},
      {"no time", Frame("1 4 vm-10 "), failed},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      EXPECT_FALSE(VmReservationResult::FromMsg(MsgOf(c.bytes).GetPtr()));
      EXPECT_THAT(Errors(), testing::ElementsAre(c.line));
   }
}

TEST_F(VmReservationResultTest, APayloadEndingRightAfterANumberKeepsWhatWasRead) {
   Ref<VmReservationResult> read = VmReservationResult::FromMsg(MsgOf(Frame("3 4 vm-10 1 4 vm-21 2")).GetPtr());
   ASSERT_TRUE(read);
   EXPECT_THAT(TriplesOf(read), testing::ElementsAre(Triple{"vm-1", 0, 1}, Triple{"vm-2", 1, 2}));

   // Longest id the reader takes.
   const std::string longest(2048, 'v');
   read = VmReservationResult::FromMsg(
      Brask::MakeRef<VmReservationResult>(longest, VmReservationResult::NO_RESOURCE, 5)->ToMsg().GetPtr());
   ASSERT_TRUE(read);
   EXPECT_THAT(TriplesOf(read), testing::ElementsAre(Triple{longest, 1, 5}));
   EXPECT_TRUE(Errors().empty());
}

}  // namespace
