/*
 * Runs the keep-alive option calls against a real loopback TCP connection, so the kernel's own
 * answers are what the assertions compare. The fixture wraps the client end of a connected pair in
 * a stream. The tests set options through it and read them back, close it to provoke descriptor
 * errors, or hand it to ApplyKeepAliveSettings and inspect the captured log records. The client
 * and server settings are process-wide state, so the fixture resets them after each test.
 */
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask::System {
namespace {

using Testing::FdPair;
using Testing::StreamTestEnvironment;
using OptionsStream = TCPNativeOptionsImpl<GenericStream>;

// A connected loopback TCP pair made with plain calls: [0] the client end, [1] the accepted end.
FdPair LoopbackTcpPair() {
   // The address keeps port 0, so bind picks a free port. getsockname then writes that port back
   // into the same variable, which is what connect uses below.
   int listener = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
       ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      throw std::runtime_error("listen");
   }
   FdPair pair;
   pair.fd[0] = ::socket(AF_INET, SOCK_STREAM, 0);
   if (::connect(pair.fd[0], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
   }
   // One thread can do both ends because the kernel completes the connect through the listen
   // queue, before accept is called.
   pair.fd[1] = ::accept(listener, nullptr, nullptr);
   ::close(listener);
   return pair;
}

class TcpNativeOptionsTest : public ::testing::Test {
protected:
   // The descriptor of end 0 goes to the I/O object and the stream is built on that object. The
   // accepted end stays in the pair, which keeps the connection up during the test.
   TcpNativeOptionsTest() : pair(LoopbackTcpPair()) {
      Ref<StreamIoObject> io(new DescriptorStreamObjectAsio(env.GetIoService(), pair.Take(0)));
      stream = new OptionsStream(io.GetPtr());
   }
   // Without this reset, values read or seeded by one test would still be in force for the next
   // one in the same process.
   ~TcpNativeOptionsTest() override {
      GetClientKeepAliveSettings() = TcpKeepAliveSettings();
      GetServerKeepAliveSettings() = TcpKeepAliveSettings();
   }

   // Declared first and so destroyed last: the stream's I/O object was built on this environment's
   // I/O service.
   StreamTestEnvironment env;
   FdPair pair;
   Ref<OptionsStream> stream;
};

// Each value is read back from the kernel, which stores whole seconds. For example, 1000001 us
// becomes 2 s and comes back as 2000000.
TEST_F(TcpNativeOptionsTest, TimesRoundUpToWholeSeconds) {
   struct Case {
      int64_t micros;
      int64_t stored;
   } cases[] = {{1, 1000000}, {1000000, 1000000}, {1000001, 2000000}, {1500000, 2000000}, {30000000, 30000000}};
   for (const Case &c : cases) {
      stream->SetKeepAliveIdleTime(c.micros);
      stream->SetKeepAliveProbeTime(c.micros);
      EXPECT_EQ(stream->GetKeepAliveIdleTime(), c.stored) << c.micros;
      EXPECT_EQ(stream->GetKeepAliveProbeTime(), c.stored) << c.micros;
   }
   EXPECT_TRUE(stream->TrySetKeepAliveProbeTime(7000000));
   EXPECT_EQ(stream->GetKeepAliveProbeTime(), 7000000);
   stream->SetKeepAliveProbeCount(4);
   EXPECT_EQ(stream->GetKeepAliveProbeCount(), 4);
   EXPECT_TRUE(stream->TrySetKeepAliveProbeCount(6));
   EXPECT_EQ(stream->GetKeepAliveProbeCount(), 6);
   // Setting times and a probe count has not switched keep-alive on; that is a separate socket
   // option.
   EXPECT_FALSE(stream->IsKeepAliveEnabled());
   stream->EnableKeepAlive();
   EXPECT_TRUE(stream->IsKeepAliveEnabled());
   stream->DisableKeepAlive();
   EXPECT_FALSE(stream->IsKeepAliveEnabled());
}

TEST_F(TcpNativeOptionsTest, ConversionAndSystemRefusals) {
   try {
      stream->SetKeepAliveProbeTime(-1);
      FAIL();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "Negative values are not accepted");
   }
   // 2147483647000000 us is exactly 2^31-1 seconds. One microsecond more rounds up to 2147483648
   // seconds, which no longer fits an int.
   const int64_t largest = int64_t{2147483647} * 1000000;
   try {
      stream->TrySetKeepAliveProbeTime(largest + 1);
      FAIL();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "Value too big");
   }
   // The largest value passes the conversion and reaches the system, which refuses it as it does 0.
   EXPECT_FALSE(stream->TrySetKeepAliveProbeTime(largest));
   // Linux takes idle times from 1 to 32767 seconds, so both values pass SecondsOf and are refused
   // by setsockopt with EINVAL.
   for (int64_t refused : {int64_t{0}, largest}) {
      try {
         stream->SetKeepAliveIdleTime(refused);
         FAIL() << refused;
      } catch (const SystemException &e) {
         EXPECT_EQ(e.GetError(), EINVAL) << refused;
      }
   }
}

// After Close the stream yields -1 as its descriptor, so the system calls fail with EBADF and
// SetInt and GetInt turn that into the exception.
TEST_F(TcpNativeOptionsTest, ClosedConnectionReportsInvalidArgument) {
   stream->Close();
   auto expectInvalid = [](auto call, const char *what) {
      try {
         call();
         ADD_FAILURE() << what;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), "Invalid argument") << what;
      }
   };
   expectInvalid([&] { stream->EnableKeepAlive(); }, "enable");
   expectInvalid([&] { stream->DisableKeepAlive(); }, "disable");
   expectInvalid([&] { stream->IsKeepAliveEnabled(); }, "is enabled");
   // One second is a valid time, so the conversion succeeds and the exception can only come from
   // the descriptor.
   expectInvalid([&] { stream->SetKeepAliveIdleTime(1000000); }, "idle");
   expectInvalid([&] { stream->SetKeepAliveProbeTime(1000000); }, "probe time");
   expectInvalid([&] { stream->SetKeepAliveProbeCount(3); }, "probe count");
   expectInvalid([&] { stream->GetKeepAliveIdleTime(); }, "get idle");
   expectInvalid([&] { stream->GetKeepAliveProbeTime(); }, "get probe time");
   expectInvalid([&] { stream->GetKeepAliveProbeCount(); }, "get probe count");
   // The Try calls report the same EBADF as false, and the raw call passes on the system's -1.
   EXPECT_FALSE(stream->TrySetKeepAliveProbeTime(1000000));
   EXPECT_FALSE(stream->TrySetKeepAliveProbeCount(3));
   int one = 1;
   EXPECT_EQ(stream->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), -1);
}

TEST_F(TcpNativeOptionsTest, SettingsAreAppliedOnlyWhenEnabled) {
   // The times and count are already filled in, so the first call shows that the flag alone
   // decides whether anything is applied.
   TcpKeepAliveSettings settings{false, 30000000, 10000000, 5};
   ApplyKeepAliveSettings(stream.GetPtr(), settings, "client");
   EXPECT_FALSE(stream->IsKeepAliveEnabled());

   settings.isEnabled = true;
   ApplyKeepAliveSettings(stream.GetPtr(), settings, "client");
   EXPECT_TRUE(stream->IsKeepAliveEnabled());
   EXPECT_EQ(stream->GetKeepAliveIdleTime(), 30000000);
   EXPECT_EQ(stream->GetKeepAliveProbeTime(), 10000000);
   EXPECT_EQ(stream->GetKeepAliveProbeCount(), 5);
}

TEST_F(TcpNativeOptionsTest, FailedApplicationIsLoggedAndTheConnectionStays) {
   GetIoLogger();  // made before the capture, whose level rule it would otherwise override
   Service::LogCapture capture({"IO"});
   // The idle time of -1 is rejected before setsockopt, so the kernel's default must survive.
   // Keep-alive itself is on afterwards, which shows it was enabled before the times were tried.
   int64_t defaultIdle = stream->GetKeepAliveIdleTime();
   ApplyKeepAliveSettings(stream.GetPtr(), TcpKeepAliveSettings{true, -1, 10000000, 5}, "server");
   EXPECT_TRUE(stream->IsKeepAliveEnabled());
   EXPECT_EQ(stream->GetKeepAliveIdleTime(), defaultIdle);
   // A probe count the system refuses is not an argument error: it is reported at error level.
   ApplyKeepAliveSettings(stream.GetPtr(), TcpKeepAliveSettings{true, 5000000, 5000000, -3}, "client");

   auto records = capture.Records();
   ASSERT_EQ(records.size(), 2u);
   EXPECT_EQ(records[0].level, Service::kLogWarning);
   // rfind with position 0 tests for a prefix; the object's description that follows differs from
   // run to run.
   EXPECT_EQ(records[0].text.rfind("[server] The TCP socket was closed or in an invalid state while applying "
                                   "Keep-Alive native options on object ",
                                   0),
             0u)
      << records[0].text;
   EXPECT_NE(records[0].text.find("Negative values are not accepted"), std::string::npos) << records[0].text;
   EXPECT_EQ(records[1].level, Service::kLogError);
   EXPECT_EQ(records[1].text.rfind("[client] TCP Keep-Alive configuration didn't apply: idleTime = 5000000 us, "
                                   "probeTime = 5000000 us, probeCount = -3 us,the exception was (",
                                   0),
             0u)
      << records[1].text;
   // Neither failed application closes the connection.
   EXPECT_TRUE(stream->GetIoObject()->IsOpen());
}

TEST_F(TcpNativeOptionsTest, SettingsAreReadFromTheConfiguration) {
   // Non-default values are seeded so that an untouched server setting can be told from one
   // overwritten with zeros.
   GetServerKeepAliveSettings() = TcpKeepAliveSettings{true, 1, 2, 3};
   Ref<Service::Config> config;
   Service::CreateScratchConfig(config);
   Ref<Service::Config::View> root;
   config->GetRootView(root);
   root->SetString("brask/tcpKeepAlive/clientSocket/isEnabled", "true");
   root->SetString("brask/tcpKeepAlive/clientSocket/idleTimeSec", "30");
   root->SetString("brask/tcpKeepAlive/clientSocket/probeTimeSec", "10");
   root->SetString("brask/tcpKeepAlive/clientSocket/probeCount", "5");

   ReadKeepAliveSettings(*root);
   const TcpKeepAliveSettings &client = GetClientKeepAliveSettings();
   EXPECT_TRUE(client.isEnabled);
   // The configuration holds seconds and the settings microseconds: "30" becomes 30000000.
   EXPECT_EQ(client.idleTime, 30000000);
   EXPECT_EQ(client.probeTime, 10000000);
   EXPECT_EQ(client.probeCount, 5);
   // No server subtree: the server settings stay as they were.
   EXPECT_TRUE(GetServerKeepAliveSettings().isEnabled);
   EXPECT_EQ(GetServerKeepAliveSettings().probeCount, 3);

   // A present subtree without a key leaves it at false or 0.
   root->SetString("brask/tcpKeepAlive/serverSocket/probeCount", "9");
   // The server subtree now exists, so the whole setting is rewritten: the seeded true and idle
   // time 1 fall back to false and 0, while the count becomes 9.
   ReadKeepAliveSettings(*root);
   EXPECT_FALSE(GetServerKeepAliveSettings().isEnabled);
   EXPECT_EQ(GetServerKeepAliveSettings().idleTime, 0);
   EXPECT_EQ(GetServerKeepAliveSettings().probeCount, 9);
}

}  // namespace
}  // namespace Brask::System
