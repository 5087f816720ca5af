// UNIX-domain client and server sockets made through the system factory.

#include "tamsk/lib/brask/asio/localSocketsAsio.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/localSocketTestSupport.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

using Testing::Exists;
using Testing::Mode;
using Testing::SocketDir;
using Testing::StreamTestEnvironment;

class LocalSocketsTest : public ::testing::Test {
protected:
   Ref<NamedPipeServer> MakeServer(const std::string &path, int32_t options = 0) {
      Ref<NamedPipeServer> server;
      GetSystemFactory()->CreateNamedPipeServer(path, options, &server);
      return server;
   }
   Ref<NamedPipeClientStream> MakeClient(const std::string &path) {
      Ref<NamedPipeClientStream> client;
      GetSystemFactory()->CreateNamedPipeClientStream(path, 0, env.OtherQueue(), &client);
      return client;
   }
   // The user id the far end of the stream reports; the near end never carries one.
   static uint32_t PeerUid(Stream *stream) {
      Ref<BindingInfo> local;
      Ref<BindingInfo> peer;
      EXPECT_TRUE(stream->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
      EXPECT_EQ(DynamicCast<LocalBindingInfoAsio>(local)->GetPeerUid(), LocalBindingInfoAsio::kNoUser);
      return DynamicCast<LocalBindingInfoAsio>(peer)->GetPeerUid();
   }
   template <class F>
   static std::string FailureOf(F f) {
      try {
         f();
      } catch (const Exception &e) {
         return Testing::ExceptionKind(e) + ": " + e.GetMessage();
      }
      return "";
   }

   StreamTestEnvironment env;
   SocketDir dir;
};

TEST_F(LocalSocketsTest, LongestPathConnectsBothWaysAndCarriesData) {
   const std::string path = dir.PathOfLength(107);
   Ref<NamedPipeServer> server = MakeServer(path);
   Ref<NamedPipeClientStream> client = MakeClient(path);
   client->Connect();
   Ref<Stream> accepted;
   server->Accept(accepted);
   ASSERT_TRUE(accepted);

   client->Write("ping", 4);
   char got[4] = {};
   ASSERT_EQ(accepted->Read(got, sizeof got), 4);
   EXPECT_EQ(std::string(got, 4), "ping");
   accepted->Write("pong", 4);
   ASSERT_EQ(client->Read(got, sizeof got), 4);
   EXPECT_EQ(std::string(got, 4), "pong");

   // Both ends see this process at the other end.
   EXPECT_EQ(PeerUid(client.GetPtr()), static_cast<uint32_t>(::geteuid()));
   EXPECT_EQ(PeerUid(accepted.GetPtr()), static_cast<uint32_t>(::geteuid()));
   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   ASSERT_TRUE(client->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
   EXPECT_EQ(DynamicCast<NamedPipeBindingInfo>(peer)->GetPath(), path);
   EXPECT_NE(server->ToString().find("<UNIX '" + path + "'>"), std::string::npos) << server->ToString();

   // The end of the stream reads as 0 bytes.
   client->Close();
   EXPECT_EQ(accepted->Read(got, sizeof got), 0);
}

TEST_F(LocalSocketsTest, TooLongPathFailsBeforeAnythingExists) {
   const std::string path = dir.PathOfLength(108);
   const std::string failure = FailureOf([&] { MakeServer(path); });
   EXPECT_NE(failure.find(std::strerror(ENAMETOOLONG)), std::string::npos) << failure;
   EXPECT_FALSE(Exists(path));

   Ref<NamedPipeClientStream> client = MakeClient(path);
   const std::string refused = FailureOf([&] { client->Connect(); });
   EXPECT_NE(refused.find(std::strerror(ENAMETOOLONG)), std::string::npos) << refused;
}

// What a process that ended without closing its server leaves behind: a bound socket file.
void LeaveStaleSocketFile(const std::string &path) {
   int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   path.copy(address.sun_path, sizeof address.sun_path - 1);
   EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ::close(fd);
}

TEST_F(LocalSocketsTest, ExistingFileRefusesTheServerAndIsLeftAlone) {
   const std::string listening = dir.Dir() + "/listening.sock";
   const std::string stale = dir.Dir() + "/stale.sock";
   Ref<NamedPipeServer> first = MakeServer(listening);
   LeaveStaleSocketFile(stale);
   for (const std::string &path : {listening, stale}) {
      EXPECT_THROW(MakeServer(path), ResourceInUseException) << path;
      EXPECT_TRUE(Exists(path));
   }
   ASSERT_EQ(::unlink(stale.c_str()), 0);
   EXPECT_TRUE(MakeServer(stale));
}

TEST_F(LocalSocketsTest, OnlyOptionBit8OpensTheFileToEverybody) {
   const mode_t mask = ::umask(022);
   struct Case {
      int32_t options;
      mode_t mode;
   } cases[] = {{8, 0777}, {8 | 16, 0777}, {0, 0755}, {7, 0755}, {16, 0755}};
   for (const Case &c : cases) {
      const std::string path = dir.Dir() + "/mode" + std::to_string(c.options);
      Ref<NamedPipeServer> server = MakeServer(path, c.options);
      EXPECT_EQ(Mode(path), c.mode) << "options " << c.options;
   }
   ::umask(mask);
}

TEST_F(LocalSocketsTest, ClosingOrReleasingTheServerRemovesItsFile) {
   const std::string closed = dir.Dir() + "/closed.sock";
   Ref<NamedPipeServer> server = MakeServer(closed);
   ASSERT_TRUE(Exists(closed));
   server->Close();
   EXPECT_FALSE(Exists(closed));
   EXPECT_NO_THROW(server->Close());

   const std::string released = dir.Dir() + "/released.sock";
   MakeServer(released);
   EXPECT_FALSE(Exists(released));
}

TEST_F(LocalSocketsTest, AsyncConnectAndAcceptHandTheirOwnSockets) {
   const std::string path = dir.Dir() + "/async.sock";
   Ref<NamedPipeServer> server = MakeServer(path);
   Ref<NamedPipeClientStream> client = MakeClient(path);

   std::atomic<int> calls{0};
   ServerSocket *acceptedBy = nullptr;
   Ref<Stream> accepted;
   NamedPipeClientStream *connectedBy = nullptr;
   std::string connectError = "not called";
   server->AsyncAccept([&](ServerSocket *socket, Exception *error, Stream *stream) {
      acceptedBy = socket;
      accepted = error == nullptr ? stream : nullptr;
      calls++;
      env.Notify();
   });
   client->AsyncConnect([&](NamedPipeClientStream *socket, Exception *error) {
      connectedBy = socket;
      connectError = error != nullptr ? error->GetMessage() : "";
      calls++;
      env.Notify();
   });
   ASSERT_TRUE(env.WaitFor([&] { return calls.load() == 2; }));
   EXPECT_EQ(acceptedBy, static_cast<ServerSocket *>(server.GetPtr()));
   EXPECT_EQ(connectedBy, client.GetPtr());
   EXPECT_EQ(connectError, "");
   ASSERT_TRUE(accepted);
   EXPECT_EQ(PeerUid(accepted.GetPtr()), static_cast<uint32_t>(::geteuid()));
}

TEST_F(LocalSocketsTest, ConnectWhereNobodyListensFails) {
   const std::string missing = dir.Dir() + "/missing.sock";
   Ref<NamedPipeClientStream> client = MakeClient(missing);
   std::atomic<bool> done{false};
   std::string error;
   client->AsyncConnect([&](NamedPipeClientStream *, Exception *e) {
      error = e != nullptr ? e->GetMessage() : "";
      done = true;
      env.Notify();
   });
   ASSERT_TRUE(env.WaitFor([&] { return done.load(); }));
   EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;

   // A socket file whose server is gone refuses the connection.
   const std::string gone = dir.Dir() + "/gone.sock";
   Ref<NamedPipeServer> server = MakeServer(gone);
   ASSERT_EQ(::link(gone.c_str(), (gone + ".2").c_str()), 0);
   server.Reset();
   Ref<NamedPipeClientStream> late = MakeClient(gone + ".2");
   const std::string refused = FailureOf([&] { late->Connect(); });
   EXPECT_NE(refused.find(std::strerror(ECONNREFUSED)), std::string::npos) << refused;
}

}  // namespace
}  // namespace Brask::System
