#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localSocketTestSupport.h"
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::System {
namespace {

using Endpoint = boost::asio::local::stream_protocol::endpoint;
using Testing::Completion;
using Testing::Exists;
using Testing::Mode;
using Testing::SocketDir;

template <class F>
boost::system::error_code SystemErrorOf(F f) {
   try {
      f();
   } catch (const boost::system::system_error &e) {
      return e.code();
   }
   return {};
}

uint32_t PeerUid(StreamIoObject *object) {
   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   EXPECT_TRUE(object->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
   EXPECT_EQ(dynamic_cast<LocalBindingInfoAsio &>(*local).GetPeerUid(), LocalBindingInfoAsio::kNoUser);
   return dynamic_cast<LocalBindingInfoAsio &>(*peer).GetPeerUid();
}

class LocalSocketObjectTest : public ::testing::Test {
protected:
   boost::asio::io_context &Io() { return threads.Io(); }

   Ref<LocalAcceptorObjectAsio> Listen(const std::string &path, bool world = false) {
      Ref<LocalAcceptorObjectAsio> acceptor(new LocalAcceptorObjectAsio(Io(), Endpoint(path), world));
      acceptor->Open();
      acceptor->BindAndListen();
      return acceptor;
   }

   // Connects a client to the listening acceptor and accepts it.
   void Connect(LocalAcceptorObjectAsio *acceptor, const std::string &path, Ref<LocalSocketObjectAsio> *client,
                Ref<LocalSocketObjectAsio> *server) {
      *client = new LocalSocketObjectAsio(Io(), Endpoint(), Endpoint(path));
      *server = new LocalSocketObjectAsio(Io());
      Completion accepted;
      Completion connected;
      acceptor->AsyncAccept(server->GetPtr(), accepted.Wait());
      (*client)->AsyncConnect(connected.Wait(client->GetPtr()));
      ASSERT_TRUE(connected.WaitDone());
      ASSERT_TRUE(accepted.WaitDone());
      ASSERT_FALSE(connected.Error()) << connected.Error().message();
      ASSERT_FALSE(accepted.Error()) << accepted.Error().message();
      EXPECT_FALSE(connected.LockedInside());
   }

   Testing::IoThreads threads;
   SocketDir dir;
};

TEST_F(LocalSocketObjectTest, LongestPathConnectsAndCarriesData) {
   const std::string path = dir.PathOfLength(107);
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(path);
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> server;
   Connect(acceptor.GetPtr(), path, &client, &server);

   client->Write(boost::asio::buffer(std::string("ping")));
   char received[4] = {};
   ASSERT_EQ(server->Read(boost::asio::buffer(received)), 4);
   EXPECT_EQ(std::string(received, 4), "ping");

   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   ASSERT_TRUE(client->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
   EXPECT_EQ(dynamic_cast<NamedPipeBindingInfo &>(*peer).GetPath(), path);
   EXPECT_EQ(local->ToString(), "<UNIX ''>");
   EXPECT_NE(client->ToString().find("<UNIX '" + path + "'>"), std::string::npos) << client->ToString();
   EXPECT_FALSE(client->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer));

   Ref<BindingInfo> listening;
   acceptor->GetBindingInfo(&listening);
   EXPECT_EQ(listening->ToString(), "<UNIX '" + path + "'>");
}

TEST_F(LocalSocketObjectTest, ExistingFileRefusesTheBindAndStays) {
   const std::string path = dir.Dir() + "/stale.sock";
   for (bool listening : {true, false}) {
      Ref<LocalAcceptorObjectAsio> first = Listen(path);
      Ref<LocalAcceptorObjectAsio> second(new LocalAcceptorObjectAsio(Io(), Endpoint(path), false));
      second->Open();
      if (!listening) {
         first = nullptr;  // destruction closes the descriptor and leaves the file behind
      }
      ASSERT_TRUE(Exists(path));
      EXPECT_EQ(SystemErrorOf([&] { second->BindAndListen(); }).value(), EADDRINUSE) << listening;
      second->Close();
      EXPECT_TRUE(Exists(path)) << "an acceptor that never bound removed the file";
      if (first) {
         first->Close();
      }
      ::unlink(path.c_str());
   }
}

TEST_F(LocalSocketObjectTest, CloseRemovesTheBoundFileOnce) {
   const std::string path = dir.Dir() + "/once.sock";
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(path);
   ASSERT_TRUE(Exists(path));
   acceptor->Close();
   EXPECT_FALSE(Exists(path));

   // A file that appears later at the path is not the closed acceptor's.
   Ref<LocalAcceptorObjectAsio> next = Listen(path);
   acceptor->Close();
   EXPECT_TRUE(Exists(path));
   Ref<BindingInfo> binding;
   acceptor->GetBindingInfo(&binding);
   EXPECT_EQ(binding->ToString(), "<UNIX '" + path + "'>");
   next->Close();
}

TEST_F(LocalSocketObjectTest, FileModeOnlyOpenedToEverybodyOnRequest) {
   const mode_t mask = ::umask(022);
   for (bool world : {false, true}) {
      const std::string path = dir.Dir() + (world ? "/world.sock" : "/plain.sock");
      Ref<LocalAcceptorObjectAsio> acceptor = Listen(path, world);
      EXPECT_EQ(Mode(path), world ? 0777u : 0755u) << world;
      acceptor->Close();
   }
   ::umask(mask);
}

TEST_F(LocalSocketObjectTest, PeerCredentialsAndBindingsAfterClose) {
   const std::string path = dir.Dir() + "/cred.sock";
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(path);
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> server;
   Connect(acceptor.GetPtr(), path, &client, &server);
   EXPECT_EQ(PeerUid(client.GetPtr()), static_cast<uint32_t>(::geteuid()));
   EXPECT_EQ(PeerUid(server.GetPtr()), static_cast<uint32_t>(::geteuid()));

   client->Close();
   EXPECT_FALSE(client->IsOpen());
   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   ASSERT_TRUE(client->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
   EXPECT_EQ(dynamic_cast<NamedPipeBindingInfo &>(*peer).GetPath(), path);
   EXPECT_EQ(dynamic_cast<LocalBindingInfoAsio &>(*peer).GetPeerUid(), LocalBindingInfoAsio::kNoUser);
}

TEST_F(LocalSocketObjectTest, AcceptedPeerIsTheConnectingUser) {
   if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to connect as another user";
   }
   const uid_t other = 65534;
   const std::string path = dir.Dir() + "/other.sock";
   ASSERT_EQ(::chmod(dir.Dir().c_str(), 0755), 0);
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(path, true);
   Ref<LocalSocketObjectAsio> server(new LocalSocketObjectAsio(Io()));
   Completion accepted;
   acceptor->AsyncAccept(server.GetPtr(), accepted.Wait());

   const pid_t child = ::fork();
   ASSERT_NE(child, -1);
   if (child == 0) {
      // Plain calls only: the child of a threaded process.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (fd < 0 || ::setgid(other) != 0 || ::setuid(other) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
         ::_exit(1);
      }
      char byte;
      ::read(fd, &byte, 1);  // until the parent has looked at the credentials
      ::_exit(0);
   }
   ASSERT_TRUE(accepted.WaitDone());
   ASSERT_FALSE(accepted.Error()) << accepted.Error().message();
   EXPECT_EQ(PeerUid(server.GetPtr()), static_cast<uint32_t>(other));
   server->Close();
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LocalSocketObjectTest, SecondCloseLogsTheFailedShutdown) {
   const std::string path = dir.Dir() + "/twice.sock";
   Ref<LocalAcceptorObjectAsio> acceptor = Listen(path);
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> server;
   Connect(acceptor.GetPtr(), path, &client, &server);
   client->Close();
   Service::LogCapture capture({"IO"});
   client->Close();
   bool logged = false;
   for (const auto &record : capture.Records()) {
      if (record.text.rfind("shutdown unsuccessful; ", 0) == 0) {
         logged = true;
         EXPECT_NE(record.text.find(", e: " + std::to_string(EBADF) + "("), std::string::npos) << record.text;
      }
   }
   EXPECT_TRUE(logged);
   EXPECT_FALSE(client->IsOpen());
}

TEST_F(LocalSocketObjectTest, ConnectWithoutListenerFails) {
   Ref<LocalSocketObjectAsio> client(new LocalSocketObjectAsio(Io(), Endpoint(), Endpoint(dir.Dir() + "/none")));
   Completion connected;
   client->AsyncConnect(connected.Wait());
   ASSERT_TRUE(connected.WaitDone());
   EXPECT_EQ(connected.Error().value(), ENOENT);
}

}  // namespace
}  // namespace Brask::System
