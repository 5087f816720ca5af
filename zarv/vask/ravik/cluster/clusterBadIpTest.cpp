// The bad-address map on a simulated clock: when an address counts as bad, for which reason, and
// when its reasons go.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterBadIp.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

using ZarvCommon::kSecond;
// From a range reserved for documentation, so it belongs to no real host.
const std::string kAddress = "192.0.2.7";

// Runs the manager on a clock that moves only when a test advances it. The clock is installed
// before the manager is built, and the settings go back to their defaults (60 s limits, two marks,
// warning at 300 s), on which the numbers in the tests rest.
class BadIpTest : public ZarvTesting::AppTest {
protected:
   BadIpTest() { SetClusterSettings(ClusterSettings()); }

   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      // Compares whole texts, so a line that differs in one number is not counted.
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }
   std::string Dump() {
      std::ostringstream out;
      impl_->DumpBadIPs(out, "");
      return out.str();
   }
   // Whether bad, and the reason (9 when not bad).
   int Bad() {
      uint8_t reason = 9;
      // No uint8_t reason can equal -1, so "not bad" stays distinct from each of them.
      return impl_->IsBadIP(kAddress, reason) ? reason : -1;
   }

   // Never freed: the agent's pool threads may still read the installed clock as the test ends.
   Brask::System::SimulatedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   TempDir dir_;
   Ref<ClusterTesting::TestFactory> factory_{Brask::MakeRef<ClusterTesting::TestFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

// The marks fall at 0 s and 30 s and the checks at 90 s and 91 s, so the limit is seen to run from
// the last mark, not the first.
TEST_F(BadIpTest, AnUnreachableAddressIsBadFromItsSecondMarkUntilItsLastMarkIsAMinuteOld) {
   impl_->MarkUnreachable(kAddress);
   EXPECT_EQ(-1, Bad());
   clock_.Advance(30 * kSecond);
   impl_->MarkUnreachable(kAddress);
   EXPECT_EQ(ClusterManagerImpl::kUnreachableIP, Bad());
   // The first mark is logged too, though it did not yet make the address bad.
   EXPECT_EQ(2u, Count(kLogVerbose, "IP 192.0.2.7 marked bad for reason Unreachable IP"));

   clock_.Advance(60 * kSecond);
   EXPECT_EQ(ClusterManagerImpl::kUnreachableIP, Bad()) << "exactly the limit still counts";
   clock_.Advance(1 * kSecond);
   EXPECT_EQ(-1, Bad());
   // 91 s less the last mark at 30 s gives the 61.
   EXPECT_EQ(1u, Count(kLogVerbose, "61 seconds since IP 192.0.2.7 declared bad - removing from bad ip map"));
   EXPECT_EQ(1u, Count(kLogVerbose, "IP 192.0.2.7 no longer bad for reason Unreachable IP"));
   EXPECT_EQ("", Dump()) << "the entry went with its only reason";

   // A fresh reason object counts from one again.
   impl_->MarkUnreachable(kAddress);
   EXPECT_EQ(-1, Bad());
}

// Both reasons are bad at the first check, and the credentials are reported because their slot is
// asked first.
TEST_F(BadIpTest, InvalidCredentialsComeFirstAndOnlyStopCountingWhenOld) {
   impl_->MarkUnreachable(kAddress);
   impl_->MarkUnreachable(kAddress);
   impl_->AddBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
   EXPECT_EQ(1u, Count(kLogVerbose, "Blacklisting ip address 192.0.2.7 for 60 seconds"));
   EXPECT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad());

   // With the unreachable reason gone, the checks below depend on the credentials alone.
   impl_->ClearUnreachable(kAddress);
   clock_.Advance(70 * kSecond);
   EXPECT_EQ(-1, Bad());
   // The second check shows that the slot outlived the first one: it is asked, and logs, again.
   EXPECT_EQ(-1, Bad());
   EXPECT_EQ(2u, Count(kLogVerbose, "192.0.2.7 has been in bad ip map long enough so declaring good"));
   EXPECT_EQ("192.0.2.7 bad   Invalid Credentials for 70 seconds, last time 70 seconds ago\n", Dump());

   // A new mark makes it bad again at once; a clear removes it.
   impl_->AddBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
   // One mark is enough here, unlike for an unreachable address.
   EXPECT_EQ(ClusterManagerImpl::kInvalidCredentials, Bad());
   impl_->ClearBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
   EXPECT_EQ(-1, Bad());
   EXPECT_EQ("", Dump());
}

// The mark at 300 s reaches the threshold and warns; those at 350 s and 400 s find warned set. No
// mark is cleared in between, so a single slot sees all nine.
TEST_F(BadIpTest, LastingInvalidCredentialsAreWarnedOfOnce) {
   for (int i = 0; i <= 8; ++i) {  // marks at 0, 50, ..., 400 s
      impl_->AddBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
      clock_.Advance(50 * kSecond);
   }
   EXPECT_EQ(1u, Count(kLogWarning, "IP 192.0.2.7 has had invalid credentials for more than 300 seconds"));
}

// Tries a clear on an address not in the map, then one for a reason its entry lacks. Had the
// second clear dropped the entry, the next mark would count as the first and the address would not
// be bad.
TEST_F(BadIpTest, ClearingWhatIsNotThereChangesNothing) {
   impl_->ClearBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
   impl_->MarkUnreachable(kAddress);
   impl_->ClearBadIP(kAddress, ClusterManagerImpl::kInvalidCredentials);
   impl_->MarkUnreachable(kAddress);
   EXPECT_EQ(ClusterManagerImpl::kUnreachableIP, Bad());
   EXPECT_EQ(0u, Count(kLogVerbose, "IP 192.0.2.7 no longer bad for reason Invalid Credentials"));
   uint8_t reason = 9;
   EXPECT_FALSE(impl_->IsBadIP("192.0.2.8", reason));
   // An address that is not bad leaves the caller's value alone.
   EXPECT_EQ(9, reason);
}

}  // namespace
