/*
 * Exercises the TCP socket and acceptor objects over real loopback connections and checks the
 * results with plain system calls where the objects' own answers are not enough. I/O threads in
 * the fixture run the asynchronous operations, and each test waits on a Completion before it looks
 * at the outcome. The tests cover socket options, the listen queue, binding information before and
 * after a close, the errors of steps taken in the wrong state, aborted operations and the log of a
 * failed shutdown. Several expected values are Linux error numbers.
 */
#include "tamsk/lib/brask/asio/tcpSocketObjectAsio.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask::System {
namespace {

using boost::asio::ip::tcp;
using Testing::Completion;
using Testing::GetIntOption;
using Testing::ProbeAcceptor;

// Port 0 lets the system choose, so tests do not collide over a fixed port.
const tcp::endpoint kLoopback4(boost::asio::ip::address_v4::loopback(), 0);

std::string Tcp(const tcp::endpoint &endpoint) { return TCPBindingInfoAsio(endpoint).ToString(); }

// Returns the caught error so that a test can check both its code and the step named in its text.
// If nothing is thrown, the test is marked failed and an empty error comes back, so the caller's
// checks still run.
template <class F>
boost::system::system_error CatchSystemError(F f) {
   try {
      f();
   } catch (const boost::system::system_error &e) {
      return e;
   }
   ADD_FAILURE() << "no system_error";
   return boost::system::system_error(boost::system::error_code());
}

class TCPSocketObjectTest : public ::testing::Test {
protected:
   boost::asio::io_context &Io() { return threads.Io(); }
   Testing::IoThreads threads;
};

TEST_F(TCPSocketObjectTest, AcceptorSetsItsOptionsForEachFamily) {
   for (bool v6 : {false, true}) {
      Testing::TcpPair pair = Testing::ConnectLoopback(Io(), v6);
      const int fd = pair.acceptor->Fd();
      EXPECT_EQ(GetIntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
      EXPECT_EQ(GetIntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      // The option exists only for IPv6 sockets, so the IPv4 round does not ask for it.
      if (v6) {
         EXPECT_EQ(GetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
      }
      // SO_ACCEPTCONN reads 1 only once listen has succeeded on the descriptor.
      EXPECT_EQ(GetIntOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
      EXPECT_EQ(GetIntOption(pair.client->GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
   }
}

// Connections the server has not yet taken wait in the system's queue; while it is full, a new
// client's connect is dropped and tried again only a second later. A flood of connections that the
// server takes and closes keeps hundreds in that queue, so it holds as many as the system allows.
TEST_F(TCPSocketObjectTest, AListenerQueuesAsManyConnectionsAsTheSystemAllows) {
   Testing::TcpPair pair = Testing::ConnectLoopback(Io());
   const tcp::endpoint listening = pair.acceptor->Bound();
   // Used when the system's limit cannot be read or parsed.
   int allowed = 4096;
   if (FILE *f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      if (std::fscanf(f, "%d", &allowed) != 1) {
         allowed = 4096;
      }
      std::fclose(f);
   }
   // The test must not ask for more than the system grants: a limit of 4096 gives 600 connections,
   // a limit of 128 gives 128.
   const int count = std::min(600, allowed);
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_port = htons(listening.port());
   to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   std::vector<pollfd> waits;
   for (int i = 0; i < count; ++i) {
      // Non-blocking, so that connect returns at once and all attempts are under way before the
      // first is waited for.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ASSERT_GE(fd, 0);
      ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
      waits.push_back(pollfd{fd, POLLOUT, 0});
   }
   // Each connect is answered by the system at once, or a second later when it was dropped.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
   int connected = 0;
   // All waits share one deadline, so the whole loop is bounded by it and not each connection.
   // Nothing accepts meanwhile, which leaves every completed connection in the queue.
   for (pollfd &wait : waits) {
      const auto left =
         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is clamped to 0 because a negative timeout would make poll wait
      // forever; with 0 it still reports a connection that is ready. A failed connect also wakes
      // poll, so SO_ERROR has to tell success from refusal.
      if (::poll(&wait, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) > 0 &&
          GetIntOption(wait.fd, SOL_SOCKET, SO_ERROR) == 0) {
         ++connected;
      }
   }
   for (const pollfd &wait : waits) {
      ::close(wait.fd);
   }
   EXPECT_EQ(connected, count);
}

TEST_F(TCPSocketObjectTest, ConnectedPairCarriesDataAndKeepsItsBindingsAfterClose) {
   Testing::TcpPair pair = Testing::ConnectLoopback(Io());
   const tcp::endpoint listening = pair.acceptor->Bound();

   pair.client->Write(boost::asio::buffer("ping", 4));
   char received[8] = {};
   EXPECT_EQ(pair.server->Read(boost::asio::buffer(received)), 4);
   EXPECT_EQ(std::string(received, 4), "ping");

   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   ASSERT_TRUE(pair.client->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer));
   auto *clientEnd = dynamic_cast<TCPBindingInfo *>(local.GetPtr());
   auto *serverEnd = dynamic_cast<TCPBindingInfo *>(peer.GetPtr());
   ASSERT_TRUE(clientEnd && serverEnd);
   EXPECT_EQ(serverEnd->GetHost(), "127.0.0.1");
   EXPECT_EQ(serverEnd->GetPort(), listening.port());
   EXPECT_NE(clientEnd->GetPort(), 0);
   // An object's text lists the local end first and the peer second. The client's port was chosen
   // by the system, so it is taken from the binding.
   const std::string both = "<TCP '127.0.0.1 : " + std::to_string(clientEnd->GetPort()) + "'>, " + Tcp(listening);
   // The address printed is that of the StreamIoObject base, which may differ from the address of
   // the derived object, hence the cast.
   EXPECT_EQ(pair.client->ToString(),
             FormatToString("<io_obj p:0x%1, h:%2, %3>",
                            FormatArg(static_cast<const void *>(static_cast<StreamIoObject *>(pair.client.GetPtr()))),
                            FormatArg(pair.client->GetNativeHandle()), FormatArg(both)));

   // The descriptor is gone after this, yet the text must still name both ends, because the
   // endpoints are kept from the time the socket was open.
   pair.client->Close();
   EXPECT_FALSE(pair.client->IsOpen());
   EXPECT_EQ(pair.client->GetNativeHandle(), -1);
   const std::string closed = pair.client->ToString();
   EXPECT_NE(closed.find("h:-1, " + both + " FD Closed>"), std::string::npos) << closed;

   // The peer sees the end of the stream.
   auto eof = CatchSystemError([&] { pair.server->Read(boost::asio::buffer(received)); });
   // The client's Close shut down its sending side, which the server reads as an orderly end and
   // not as a reset.
   EXPECT_EQ(eof.code(), boost::asio::error::eof);
   // A second Close fails its shutdown, but that is only logged.
   EXPECT_NO_THROW(pair.client->Close());
}

TEST_F(TCPSocketObjectTest, OpenBindsOnlyANonDefaultLocalEndpoint) {
   struct Case {
      tcp::endpoint local;
      bool bound;
   } cases[] = {
      {tcp::endpoint(), false},
      {kLoopback4, true},
      {tcp::endpoint(tcp::v6(), 0), true},  // IPv6 is always bound, also to :: port 0
   };
   for (const Case &c : cases) {
      Ref<TCPSocketObjectAsio> socket(new TCPSocketObjectAsio(Io(), c.local.protocol(), c.local, kLoopback4));
      socket->Open();
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      ASSERT_EQ(getsockname(socket->GetNativeHandle(), reinterpret_cast<sockaddr *>(&address), &length), 0);
      // The port stays in network byte order, which does not matter since it is only compared with
      // 0.
      const in_port_t port = address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(address).sin_port
                                                          : reinterpret_cast<sockaddr_in6 &>(address).sin6_port;
      EXPECT_EQ(port != 0, c.bound) << c.local;
      // Unconnected: the refresh takes the local address and keeps the configured remote one.
      Ref<BindingInfo> local;
      Ref<BindingInfo> peer;
      const std::type_info *type = nullptr;
      socket->GetBindingInfo(&type, &local, &peer);
      EXPECT_EQ(*type, typeid(TCPBindingInfo));
      EXPECT_EQ(peer->ToString(), Tcp(kLoopback4));
      socket->Close();
   }
}

TEST_F(TCPSocketObjectTest, RefusedStepsThrowAtTheirStep) {
   Ref<TCPSocketObjectAsio> socket(new TCPSocketObjectAsio(Io(), tcp::v4()));
   // The socket has not been opened, so the option reaches no descriptor and the error names the
   // set_option step.
   auto closedOption = CatchSystemError([&] { socket->SetReceiveBufferSize(4096); });
   EXPECT_EQ(closedOption.code(), boost::system::errc::bad_file_descriptor);
   EXPECT_NE(std::string(closedOption.what()).find("set_option"), std::string::npos);

   socket->Open();
   const int fd = socket->GetNativeHandle();
   // Opening twice is refused, and the checks below make sure that the first descriptor survives
   // the refusal.
   auto reopen = CatchSystemError([&] { socket->Open(); });
   EXPECT_EQ(reopen.code(), boost::asio::error::already_open);
   EXPECT_EQ(std::string(reopen.what()).rfind("open", 0), 0u);
   EXPECT_EQ(socket->GetNativeHandle(), fd);

   Ref<ProbeAcceptor> acceptor(new ProbeAcceptor(Io(), kLoopback4));
   // BindAndListen does not open the acceptor itself, so without Open it already fails at its
   // first step, bind.
   auto neverOpened = CatchSystemError([&] { acceptor->BindAndListen(); });
   EXPECT_EQ(neverOpened.code(), boost::system::errc::bad_file_descriptor);
   EXPECT_EQ(std::string(neverOpened.what()).rfind("bind", 0), 0u);
   const int one = 1;
   // SetSockOpt reports failure through its result, where the other calls here throw.
   EXPECT_EQ(acceptor->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), -1);
   acceptor->Open();
   EXPECT_EQ(CatchSystemError([&] { acceptor->Open(); }).code(), boost::asio::error::already_open);
   EXPECT_EQ(acceptor->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
   acceptor->SetReceiveBufferSize(65536);
   // Linux doubles the requested size for its own bookkeeping, 65536 becoming 131072, so only a
   // lower bound is checked.
   EXPECT_GE(GetIntOption(acceptor->Fd(), SOL_SOCKET, SO_RCVBUF), 65536);
}

TEST_F(TCPSocketObjectTest, AcceptIntoAnOpenPeerDeliversAlreadyOpenAndTakesNothing) {
   Testing::TcpPair pair = Testing::ConnectLoopback(Io());
   Ref<TCPSocketObjectAsio> waiting(new TCPSocketObjectAsio(Io(), tcp::v4(), tcp::endpoint(), pair.acceptor->Bound()));
   Completion connected;
   // This completes with no accept pending, because the kernel finishes the handshake and leaves
   // the connection in the listen queue.
   waiting->AsyncConnect(connected.Wait());
   ASSERT_TRUE(connected.WaitDone());

   Completion refused;
   // The server end of the pair is already open and cannot receive another connection. The error
   // arrives through the completion, not as an exception.
   pair.acceptor->AsyncAccept(pair.server.GetPtr(), refused.Wait());
   ASSERT_TRUE(refused.WaitDone());
   EXPECT_EQ(refused.Error(), boost::asio::error::already_open);

   // The connection still waits in the listen queue.
   Ref<TCPSocketObjectAsio> next(new TCPSocketObjectAsio(Io(), tcp::v4()));
   Completion accepted;
   pair.acceptor->AsyncAccept(next.GetPtr(), accepted.Wait());
   ASSERT_TRUE(accepted.WaitDone());
   // Had the refused accept taken the connection from the queue, this one would have had nothing
   // to accept and the wait above would not have ended.
   EXPECT_FALSE(accepted.Error());
   EXPECT_TRUE(next->IsOpen());
}

TEST_F(TCPSocketObjectTest, ClosePendingOperationsEndAborted) {
   Testing::TcpPair pair = Testing::ConnectLoopback(Io());
   Ref<TCPSocketObjectAsio> peer(new TCPSocketObjectAsio(Io(), tcp::v4()));
   Completion accept;
   Completion readable;
   // Both operations stay pending: no further client connects, and the existing one sends nothing.
   pair.acceptor->AsyncAccept(peer.GetPtr(), accept.Wait(pair.acceptor.GetPtr()));
   pair.server->AsyncWaitReadable(readable.Wait(pair.server.GetPtr()));
   pair.acceptor->Close();
   pair.server->Close();
   ASSERT_TRUE(accept.WaitDone());
   ASSERT_TRUE(readable.WaitDone());
   // 125 is ECANCELED on Linux. For the server socket it also shows that the wait was cancelled
   // before the shutdown, which would otherwise have made the socket readable and ended the wait
   // with success.
   EXPECT_EQ(accept.Error().value(), 125);
   EXPECT_EQ(readable.Error().value(), 125);
   EXPECT_FALSE(accept.LockedInside());
   EXPECT_FALSE(readable.LockedInside());
   EXPECT_NO_THROW(pair.acceptor->Close());

   // Started on a closed object: the bad-descriptor code, through the I/O service.
   Completion late;
   pair.server->AsyncWaitWritable(late.Wait());
   ASSERT_TRUE(late.WaitDone());
   EXPECT_EQ(late.Error(), boost::system::errc::bad_file_descriptor);
}

TEST_F(TCPSocketObjectTest, AcceptorTextNamesTheConfiguredEndpoint) {
   Ref<ProbeAcceptor> acceptor(new ProbeAcceptor(Io(), kLoopback4));
   const std::string address = FormatToString(
      "%1", FormatArg(static_cast<const void *>(static_cast<SocketAcceptorObject *>(acceptor.GetPtr()))));
   EXPECT_EQ(acceptor->ToString(), "<acceptor p:0x" + address + ", h:-1, <TCP '127.0.0.1 : 0'>>");
   acceptor->Open();
   // Opening changes the handle in the text but not the port, which stays at the configured 0.
   EXPECT_EQ(acceptor->ToString(),
             "<acceptor p:0x" + address + ", h:" + std::to_string(acceptor->Fd()) + ", <TCP '127.0.0.1 : 0'>>");
   // The pointer is printed with leading zeros to the full 16 hex digits of a 64-bit address.
   EXPECT_EQ(address.size(), 16u);
}

TEST_F(TCPSocketObjectTest, ClosingAClosedSocketLogsTheFailedShutdown) {
   Ref<TCPSocketObjectAsio> socket(new TCPSocketObjectAsio(Io(), tcp::v4()));
   GetIoLogger();  // made at quiet, which wins over a level set before it exists
   Service::LogCapture capture({"Default", "IO"});
   socket->Open();
   // The first Close finds an open but unconnected socket and the second a closed one, so the two
   // shutdowns fail for different reasons. Each Close logs the attempt and then the failure, which
   // makes four records.
   socket->Close();
   socket->Close();
   std::vector<std::string> io;
   for (const auto &record : capture.Records()) {
      EXPECT_EQ(record.text.find("Error while closing"), std::string::npos) << record.text;
      // Open logs its no_delay step to the same logger, so only records that mention the shutdown
      // are kept.
      if (record.logger == "IO" && record.text.find("shutdown") != std::string::npos) {
         io.push_back(record.text);
      }
   }
   // The never-connected socket fails its shutdown too (not connected), the closed one with EBADF.
   ASSERT_EQ(io.size(), 4u);
   EXPECT_EQ(io[0].rfind("shutdown; <io_obj", 0), 0u) << io[0];
   // 107 is ENOTCONN on Linux; its message text is left out of the comparison.
   EXPECT_NE(io[1].find(", e: 107(shutdown: "), std::string::npos) << io[1];
   EXPECT_EQ(io[2].rfind("shutdown; <io_obj", 0), 0u) << io[2];
   EXPECT_EQ(io[3].rfind("shutdown unsuccessful; <io_obj", 0), 0u) << io[3];
   // 9 is EBADF. The text already carries the closed mark because the first Close released the
   // descriptor.
   EXPECT_NE(io[3].find(" FD Closed>, e: 9(shutdown: Bad file descriptor)"), std::string::npos) << io[3];
}

}  // namespace
}  // namespace Brask::System
