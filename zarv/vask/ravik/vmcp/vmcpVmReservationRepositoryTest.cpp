// The reservation repository: the duplicate window of a host's requests, the reservation's tie to a
// request of the same type, and what each way of ending a reservation takes with it.

#include <gtest/gtest.h>

#include <string>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationRepository.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Vmcp::VmcpVmReservationRepository;

using ZarvCommon::kSecond;
// The numbers show up in log texts: the type mismatch test expects 3 and 4 in its line.
constexpr int32_t kVmReservation = 2;
constexpr int32_t kFtReserveSecondary = 3;
constexpr int32_t kFtReserveFailover = 4;

// Gives each test an empty repository, a clock that the test moves by hand and a capture of the
// Vmcp log.
class VmcpVmReservationRepositoryTest : public ZarvTesting::AppTest {
protected:
   // Compares the whole text at exactly this level, so a line logged at another level does not
   // count.
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Vmcp")) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Members are set up in declaration order, so the test clock is in use before the repository is
   // made and until after it is gone.
   Brask::System::ScopedClock useClock_{clock_};
   Brask::Service::LogCapture capture_{{"Vmcp"}};
   Brask::Ref<VmcpVmReservationRepository> repo_ = Brask::MakeRef<VmcpVmReservationRepository>();
};

TEST_F(VmcpVmReservationRepositoryTest, ARequestOfTheSameHostCountsForThreeHundredSeconds) {
   const int64_t t0 = 5 * kSecond;
   repo_->AddReservationRequest("vm-1", "host-1", t0, kVmReservation);
   // The last microsecond inside the window and the first one outside it.
   EXPECT_TRUE(repo_->HasReservationRequest("vm-1", "host-1", t0 + 300000000));
   EXPECT_FALSE(repo_->HasReservationRequest("vm-1", "host-1", t0 + 300000001));
   // A time before the stored one is within the window.
   EXPECT_TRUE(repo_->HasReservationRequest("vm-1", "host-1", t0 - 900 * kSecond));
   // Another host's request is no duplicate even at the very same time.
   EXPECT_FALSE(repo_->HasReservationRequest("vm-1", "host-2", t0));
   // Without a host the age plays no part, only the presence of a request.
   EXPECT_TRUE(repo_->HasReservationRequest("vm-1"));
   EXPECT_FALSE(repo_->HasReservationRequest("vm-2"));
}

TEST_F(VmcpVmReservationRepositoryTest, AReservationNeedsARequestOfItsTypeAndOnlyOne) {
   EXPECT_FALSE(repo_->AddReservation("vm-1", "host-2", kVmReservation));
   EXPECT_TRUE(Logged(kLogVerbose, "Can't find the reservation request for VM vm-1. skip"));

   repo_->AddReservationRequest("vm-1", "host-1", 0, kFtReserveSecondary);
   // A request exists now, so the refusal comes from the type alone: 3 was asked for and 4 is
   // offered.
   EXPECT_FALSE(repo_->AddReservation("vm-1", "host-2", kFtReserveFailover));
   EXPECT_TRUE(
      Logged(kLogInfo, "The type of reservation request 3 is different from the original type 4 for VM vm-1. skip"));

   // Moves the clock off its start, so that the creation time checked at the end must have been
   // taken when the reservation was made.
   clock_.Advance(7 * kSecond);
   EXPECT_TRUE(repo_->AddReservation("vm-1", "host-2", kFtReserveSecondary));
   EXPECT_TRUE(Logged(kLogVerbose, "Add VM reservation: VM vm-1 host host-2 type 3"));
   // Type and request fit here, so only the existing reservation can refuse. The checks below show
   // that host-2 was not replaced by host-3.
   EXPECT_FALSE(repo_->AddReservation("vm-1", "host-3", kFtReserveSecondary));
   EXPECT_TRUE(Logged(kLogError, "There is already a reservation for VM vm-1. skip"));

   std::string host;
   int32_t type = 0;
   ASSERT_TRUE(repo_->GetReservation("vm-1", host, type));
   EXPECT_EQ(host, "host-2");
   EXPECT_EQ(type, kFtReserveSecondary);
   VmcpVmReservationRepository::Reservations all;
   repo_->GetReservations(all);
   ASSERT_EQ(all.size(), 1u);
   // The clock has not moved since the reservation was made, so the two times must be equal.
   EXPECT_EQ(all["vm-1"].creationTime, clock_.MonotonicMicros());
}

TEST_F(VmcpVmReservationRepositoryTest, CancellingTakesTheRequestAlsoWithoutAReservation) {
   repo_->AddReservationRequest("vm-1", "host-1", 0, kVmReservation);
   // False means that there was no reservation; the request is removed all the same.
   EXPECT_FALSE(repo_->CancelVmReservation("vm-1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Remove VM reservation request: vm-1"));
   EXPECT_FALSE(repo_->HasReservationRequest("vm-1"));

   repo_->AddReservationRequest("vm-2", "host-1", 0, kVmReservation);
   ASSERT_TRUE(repo_->AddReservation("vm-2", "host-2", kVmReservation));
   repo_->AddReservationRequest("vm-3", "host-1", 0, kVmReservation);
   // vm-9 has neither entry and is passed over without stopping the rest. vm-3 is not in the set
   // and keeps its request.
   repo_->CancelVmReservations({"vm-2", "vm-9"});
   EXPECT_TRUE(Logged(kLogVerbose, "Cancel VM reservation: vm-2"));
   std::string host;
   int32_t type = 0;
   EXPECT_FALSE(repo_->GetReservation("vm-2", host, type));
   EXPECT_FALSE(repo_->HasReservationRequest("vm-2"));
   EXPECT_TRUE(repo_->HasReservationRequest("vm-3"));
}

// With a limit of 180 s, vm-1 is reserved at 0 s and vm-2 at 100 s. At 180 s their ages are 180
// and 80, so only vm-1 goes; at 280 s vm-2 is 180 s old and goes as well.
TEST_F(VmcpVmReservationRepositoryTest, ExpiryRemovesOnlyReservationsOldEnough) {
   for (const char *vm : {"vm-1", "vm-2"}) {
      repo_->AddReservationRequest(vm, "host-1", 0, kVmReservation);
   }
   ASSERT_TRUE(repo_->AddReservation("vm-1", "host-2", kVmReservation));
   // Starts as true to show that the call resets it when nothing expires.
   bool removed = true;
   // The return value tells that a reservation remains, not that one was removed.
   EXPECT_TRUE(repo_->RemoveExpiredReservations(180, removed));
   EXPECT_FALSE(removed);

   clock_.Advance(100 * kSecond);
   ASSERT_TRUE(repo_->AddReservation("vm-2", "host-2", kVmReservation));
   clock_.Advance(80 * kSecond);
   EXPECT_TRUE(repo_->RemoveExpiredReservations(180, removed));
   EXPECT_TRUE(removed);
   EXPECT_TRUE(Logged(kLogInfo, "Remove expired reservation for VM vm-1"));
   // Expiry takes the request along, so the VM can be asked for anew without a leftover.
   EXPECT_FALSE(repo_->HasReservationRequest("vm-1"));
   EXPECT_TRUE(repo_->HasReservationRequest("vm-2"));

   clock_.Advance(100 * kSecond);
   // False now, because the last reservation is gone, while the flag reports the removal.
   EXPECT_FALSE(repo_->RemoveExpiredReservations(180, removed));
   EXPECT_TRUE(removed);
   EXPECT_FALSE(repo_->HasReservationRequest("vm-2"));
}

// vm-1 has only a request from host-1, vm-2 a request from host-1 and a reservation on host-3, and
// vm-3 a request from host-2. Removing host-1 must therefore clear the first two and leave both
// entries of vm-3.
TEST_F(VmcpVmReservationRepositoryTest, AHostsRequestsGoWithTheirReservations) {
   repo_->AddReservationRequest("vm-1", "host-1", 0, kVmReservation);
   repo_->AddReservationRequest("vm-2", "host-1", 0, kVmReservation);
   repo_->AddReservationRequest("vm-3", "host-2", 0, kVmReservation);
   ASSERT_TRUE(repo_->AddReservation("vm-2", "host-3", kVmReservation));
   // vm-3's reservation is on host-1, which plays no part: only the requesting host counts.
   ASSERT_TRUE(repo_->AddReservation("vm-3", "host-1", kVmReservation));

   repo_->RemoveReservationRequestsFromHosts({"host-1"});
   EXPECT_TRUE(Logged(kLogVerbose, "Remove VM reservation request for VM vm-1 from host host-1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Remove VM reservation request for VM vm-2 from host host-1"));
   VmcpVmReservationRepository::ReservationRequests requests;
   repo_->GetReservationRequests(requests);
   ASSERT_EQ(requests.size(), 1u);
   EXPECT_EQ(requests.begin()->first, "vm-3");
   VmcpVmReservationRepository::Reservations reservations;
   repo_->GetReservations(reservations);
   ASSERT_EQ(reservations.size(), 1u);
   EXPECT_EQ(reservations.begin()->first, "vm-3");
}

TEST_F(VmcpVmReservationRepositoryTest, AnEmptyRepositoryAnswersNo) {
   Vask::Vmcp::VmReservationRequestEntry request;
   std::string host;
   int32_t type = 0;
   EXPECT_FALSE(repo_->GetReservationRequest("vm-1", request));
   EXPECT_FALSE(repo_->GetReservation("vm-1", host, type));
   EXPECT_FALSE(repo_->RemoveReservationRequest("vm-1"));
   EXPECT_FALSE(repo_->CancelVmReservation("vm-1"));
   // Set to true beforehand, so that the false below must come from the call.
   bool removed = true;
   EXPECT_FALSE(repo_->RemoveExpiredReservations(180, removed));
   EXPECT_FALSE(removed);
}

}  // namespace
