/*
 * Checks the resolver from query flags to the sockets and acceptors it hands out. Some tests do
 * real lookups of numeric or empty hosts; others put a chosen list in through FixedResolver, so
 * that filtering and order do not depend on the machine. DrainAcceptors empties a resolver and
 * tries each socket factory on the way. SteppingClock makes a lookup seem to take an exact time.
 */
#include "tamsk/lib/brask/asio/tcpAddressResolver.h"

#include <netdb.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask::System {
namespace {

using boost::asio::ip::make_address;
using Testing::StreamTestEnvironment;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Makes the protected SetResults public, so a test can supply the endpoints without a lookup.
class FixedResolver : public TCPAddressResolver {
public:
   using TCPAddressResolver::SetResults;
   using TCPAddressResolver::TCPAddressResolver;
};

// Host text of every acceptor the resolver hands out, with its priority.
std::vector<std::pair<std::string, int>> DrainAcceptors(TCPAddressResolver &resolver) {
   std::vector<std::pair<std::string, int>> out;
   Ref<SocketAcceptorObject> acceptor;
   SocketFactory factory;
   int priority = 0;
   while (resolver.GetNextAcceptor(acceptor, factory, priority)) {
      Ref<BindingInfo> binding;
      acceptor->GetBindingInfo(&binding);
      out.emplace_back(DynamicCast<TCPBindingInfo>(binding)->GetHost(), priority);
      Ref<StreamSocketObject> socket;
      // The factory is called after the resolver has already moved past the endpoint, so it must
      // work without that entry. It yields a socket object that is not open yet.
      factory(socket);
      EXPECT_TRUE(socket);
      EXPECT_FALSE(socket->IsOpen());
   }
   return out;
}

// Steps by a fixed amount on every read of the test's own thread; other threads see it stand still.
class SteppingClock : public Clock {
public:
   explicit SteppingClock(int64_t step) : _step(step) {}
   int64_t MonotonicMicros() override {
      // fetch_add returns the value before the step, so two reads in a row on the owner thread
      // differ by exactly _step.
      return std::this_thread::get_id() == _owner ? _now.fetch_add(_step) : _now.load();
   }
   int64_t WallMicros() override { return _now.load(); }

private:
   int64_t _step;
   // The thread that constructs the clock is the one whose reads move it.
   std::thread::id _owner = std::this_thread::get_id();
   std::atomic<int64_t> _now{1000000000};
};

class TcpAddressResolverTest : public ::testing::Test {
protected:
   TcpAddressResolverTest() { GetIoLogger(); }
   StreamTestEnvironment env;
};

// The spelling "LocalHost" shows that case is ignored. A passive resolver adds AI_NUMERICSERV for
// hosts other than localhost, the empty one included, and an active resolver has no flags.
TEST_F(TcpAddressResolverTest, QueryFlagsFollowTheRoleAndHost) {
   struct Case {
      const char *host;
      bool passive;
      int flags;
   } cases[] = {
      {"LocalHost", true, AI_PASSIVE},
      {"localhost", true, AI_PASSIVE},
      {"127.0.0.1", true, AI_PASSIVE | AI_NUMERICSERV},
      {"", true, AI_PASSIVE | AI_NUMERICSERV},
      {"localhost", false, 0},
   };
   for (const Case &c : cases) {
      Ref<TCPAddressResolver> resolver(new TCPAddressResolver(c.host, 80, c.passive));
      EXPECT_EQ(resolver->GetFlags(), c.flags) << c.host << " " << c.passive;
   }
}

TEST_F(TcpAddressResolverTest, WildcardListenersAndTheirPriorities) {
   // An empty host with AI_PASSIVE yields the wildcard addresses. The test expects one for each IP
   // version, so the machine needs both, but it accepts them in either order.
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("", 8182, true));
   resolver->Resolve();
   auto acceptors = DrainAcceptors(*resolver);
   ASSERT_EQ(acceptors.size(), 2u);
   for (const auto &[host, priority] : acceptors) {
      EXPECT_EQ(priority, host == "::" ? 10 : 1) << host;
      EXPECT_TRUE(host == "::" || host == "0.0.0.0") << host;
   }
   // Everything was handed out: nothing more until the next lookup.
   Ref<StreamSocketObject> socket;
   // The last acceptor emptied the list, so the call returns false before it touches socket.
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, socket));
   EXPECT_FALSE(socket);
   resolver->Resolve();
   EXPECT_EQ(DrainAcceptors(*resolver).size(), 2u);
}

TEST_F(TcpAddressResolverTest, LocalhostListenersAreLoopbackOnly) {
   Service::LogCapture capture({"IO"});
   // Upper case again, so the loopback filter must apply here too.
   Ref<FixedResolver> resolver(new FixedResolver("LOCALHOST", 80, true));
   resolver->SetResults({Endpoint(make_address("10.1.2.3"), 80), Endpoint(make_address("127.0.0.1"), 80),
                         Endpoint(make_address("::ffff:127.0.0.1"), 80), Endpoint(make_address("::1"), 80)});
   auto acceptors = DrainAcceptors(*resolver);
   ASSERT_EQ(acceptors.size(), 2u);
   EXPECT_EQ(acceptors[0].first, "127.0.0.1");
   EXPECT_EQ(acceptors[1].first, "::1");
   auto records = capture.Records();
   ASSERT_EQ(records.size(), 2u);
   // The resolver appears in the message as its ToString text, so the address part is taken from
   // the object itself.
   EXPECT_EQ(records[0].text, "Skip non-loopback interface address; " + resolver->ToString() + ", address: '10.1.2.3'");
   EXPECT_EQ(records[1].level, Service::kLogWarning);
   EXPECT_NE(records[1].text.find("address: '::ffff:127.0.0.1'"), std::string::npos) << records[1].text;

   // Only non-loopback addresses: one warning each and nothing handed out.
   capture.Clear();
   // The filter loop drops both entries within the first call, finds the list empty and returns
   // false.
   resolver->SetResults({Endpoint(make_address("10.1.2.3"), 80), Endpoint(make_address("fd00::1"), 80)});
   EXPECT_TRUE(DrainAcceptors(*resolver).empty());
   EXPECT_EQ(capture.Records().size(), 2u);

   // Other hosts are not filtered.
   Ref<FixedResolver> numeric(new FixedResolver("10.1.2.3", 80, true));
   numeric->SetResults({Endpoint(make_address("10.1.2.3"), 80)});
   EXPECT_EQ(DrainAcceptors(*numeric).size(), 1u);
}

TEST_F(TcpAddressResolverTest, SocketsCarryTheRemoteAndLocalEndpoints) {
   Ref<FixedResolver> resolver(new FixedResolver("example", 8182, false));
   resolver->SetResults({Endpoint(make_address("::1"), 8182), Endpoint(make_address("127.0.0.1"), 8182)});
   // The same local binding serves both remotes, so each pair below starts with port 4464.
   Ref<BindingInfo> local(new TCPBindingInfoAsio(Endpoint(make_address("127.0.0.1"), 4464)));
   std::vector<std::string> seen;
   Ref<StreamSocketObject> socket;
   while (resolver->GetNextSocket(local.GetPtr(), socket)) {
      Ref<BindingInfo> mine, peer;
      ASSERT_TRUE(socket->GetBindingInfo(typeid(TCPBindingInfo), &mine, &peer));
      seen.push_back(mine->ToString() + " " + peer->ToString());
   }
   EXPECT_EQ(seen, (std::vector<std::string>{"<TCP '127.0.0.1 : 4464'> <TCP '::1 : 8182'>",
                                             "<TCP '127.0.0.1 : 4464'> <TCP '127.0.0.1 : 8182'>"}));

   // Binding information that is not TCPBindingInfoAsio, so the cast in GetNextSocket gives null.
   struct PipeEnd : AnonPipeBindingInfo, ObjectImpl {
      int32_t GetDescriptor() const override { return 0; }
   };
   Ref<BindingInfo> pipe(new PipeEnd());
   // An endpoint must be present: with an empty list GetNextSocket returns false before it looks
   // at the binding.
   resolver->SetResults({Endpoint(make_address("127.0.0.1"), 8182)});
   EXPECT_THROW(resolver->GetNextSocket(pipe.GetPtr(), socket), TypeMismatchException);
}

TEST_F(TcpAddressResolverTest, AsyncResolveCompletesOnTheQueue) {
   Ref<TCPAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", 8182, false));
   // The quoted part and the closing bracket are 17 characters; the pointer before them differs
   // from run to run.
   EXPECT_EQ(resolver->ToString().substr(resolver->ToString().size() - 17), "'127.0.0.1:8182'>");
   std::atomic<int> calls{0};
   boost::system::error_code result;
   resolver->AsyncResolve([&](const boost::system::error_code &error) {
      // Written before the atomic counter goes up, so the test thread sees the result once it
      // reads 1.
      result = error;
      calls++;
      env.Notify();
   });
   ASSERT_TRUE(env.WaitFor([&] { return calls.load() == 1; }));
   EXPECT_FALSE(result);
   Ref<StreamSocketObject> socket;
   // A numeric host gives a single endpoint, so the second call finds nothing.
   EXPECT_TRUE(resolver->GetNextSocket(nullptr, socket));
   EXPECT_FALSE(resolver->GetNextSocket(nullptr, socket));
}

TEST_F(TcpAddressResolverTest, FailedLookupThrowsResolve) {
   // A passive numeric-service query refuses a service name.
   Ref<TCPAddressResolver> named(new TCPAddressResolver("not a host name", -1, true));
   try {
      named->Resolve();
      FAIL();
   } catch (const boost::system::system_error &e) {
      // The text given to system_error in Resolve is part of what().
      EXPECT_NE(std::string(e.what()).find("resolve"), std::string::npos) << e.what();
   }
}

TEST_F(TcpAddressResolverTest, SlowLookupsAreLogged) {
   Service::LogCapture capture;
   // The limit itself is not slow: a lookup of 1000000 us logs nothing and one of 1000001 us logs
   // a warning, which makes one record for the two rounds.
   for (int64_t step : {int64_t{1000000}, int64_t{1000001}}) {
      SteppingClock clock(step);
      // Declared after the clock, so it is destroyed first and never outlasts the clock it refers
      // to.
      ScopedClock scoped(clock);
      Ref<TCPAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", 80, true));
      resolver->Resolve();
   }
   auto records = capture.Records();
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, Service::kLogWarning);
   EXPECT_EQ(records[0].text, "Resolve took 1000001 us, 00:00:01.000001 (hh:mm:ss.us) on host 127.0.0.1");
}

TEST_F(TcpAddressResolverTest, ConstructionOffThePoolIsRefused) {
   SetStreamEnvironment(nullptr);
   EXPECT_THROW(TCPAddressResolver("localhost", 80, false), WrongThreadException);
   // Puts the fixture's environment back before the test ends and env is destroyed.
   SetStreamEnvironment(&env);
}

}  // namespace
}  // namespace Brask::System
