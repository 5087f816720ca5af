/*
 * Checks the text form of VmReservationRequest in both directions: what Serialize writes, what
 * Deserialize accepts or refuses, and the description ToString gives.
 */
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"

#include <gtest/gtest.h>

#include <string>

#include "zarv/common/zarvTestSupport.h"

namespace {

using Vask::Notifications::VmReservationRequest;

class ReservationRequestTest : public ZarvTesting::AppTest {};

TEST_F(ReservationRequestTest, TextFormAndItsDescription) {
   VmReservationRequest request("h", 42);
   request._vms["v"] = Vask::PlacementType::VmReservation;
   std::string text;
   request.Serialize(text);
   // Reads as count 1, then id "v" with its length in front, placement type 2, host "h" with its
   // length, and time 42. The lengths let "v2" and "h42" split without a separator.
   EXPECT_EQ(text, "1 1 v2 1 h42");
   EXPECT_EQ(request.ToString(), "hostId=h issueTime=42 vmId=v placementType=2");
   EXPECT_EQ(request.GetType(), 28u);
   EXPECT_TRUE(request.Apply());

   // The ids go in as b, a and must come out as a, b. The negative time has to survive the round
   // trip too.
   VmReservationRequest two("host-17.example", -7);
   two._vms["vm-b"] = Vask::PlacementType::FtReserveFailover;
   two._vms["vm-a"] = Vask::PlacementType::VmFailover;
   EXPECT_EQ(two.ToString(), "hostId=host-17.example issueTime=-7 vmId=vm-a placementType=0 vmId=vm-b placementType=4");
   two.Serialize(text);
   VmReservationRequest read;
   ASSERT_TRUE(read.Deserialize(text));
   EXPECT_EQ(read._vms, two._vms);
   EXPECT_EQ(read._hostId, "host-17.example");
   EXPECT_EQ(read._issueTime, -7);
}

TEST_F(ReservationRequestTest, ReadingRefusesWhatDoesNotRead) {
   // A request without VMs can be written but not read back: its text is the first refused case
   // below.
   VmReservationRequest empty("h", 1);
   std::string text;
   empty.Serialize(text);
   EXPECT_EQ(text, "0 1 h1");
   struct Case {
      const char *text;
      bool reads;
   } cases[] = {
      {"0 1 h1", false},  // count 0
      {"-1 1 h1", false},  // negative count
      {"x", false},  // unreadable count
      {"2 1 v2 1 h42", false},  // one entry too many: the host is read as the entry
      {"1 1 v2 1 h", false},  // no time
      {"1 1 vx 1 h42", false},  // no placement type
      {"1 1 v2 1 h42", true},
      {"2 1 v2 1 v3 1 h42", true},  // the same id twice: the second stands
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      VmReservationRequest read;
      EXPECT_EQ(read.Deserialize(std::string(c.text)), c.reads);
   }
   // The count says 2 entries, yet the map ends with one, holding the later type 3.
   VmReservationRequest twice;
   ASSERT_TRUE(twice.Deserialize(std::string("2 1 v2 1 v3 1 h42")));
   EXPECT_EQ(twice._vms.size(), 1u);
   EXPECT_EQ(twice._vms["v"], Vask::PlacementType::FtReserveSecondary);
}

}  // namespace
