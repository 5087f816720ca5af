#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "tamsk/lib/brask/asio/descriptorStream.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvWorkQueue.h"

namespace MsgLibTesting {

using namespace Brask;

namespace {
constexpr auto kDeadline = std::chrono::seconds(30);

// Made before the test application, so that it outlives the pool threads whose streams still log
// through it while the process exits.
[[maybe_unused]] Service::Logger *const gIoLoggerFirst = System::GetIoLogger();
}  // namespace

void OnPool(const std::function<void()> &f) { ZarvTesting::OnPool(f); }

std::string Frame(uint32_t length, uint32_t type) {
   MsgLib::MsgHdr hdr{htole32(length), htole32(type)};
   return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
}

std::string Message(uint32_t type, uint32_t bodyLength, uint8_t seed) {
   std::string bytes = Frame(bodyLength + 8, type);
   bytes.reserve(bytes.size() + bodyLength);
   for (uint32_t i = 0; i < bodyLength; ++i) {
      bytes.push_back(static_cast<char>(static_cast<uint8_t>(seed + i)));
   }
   return bytes;
}

size_t CountLines(const Service::LogCapture &capture, int level, const std::string &text, bool prefix,
                  const std::string &logger) {
   size_t n = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, level, logger)) {
      n += (prefix ? line.rfind(text, 0) == 0 : line == text) ? 1 : 0;
   }
   return n;
}

void CloseAndSettle(MsgConnection *connection) {
   connection->Close();
   // The caller holds one reference.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return connection->GetRefCount() == 1; })) << connection->GetRefCount();
}

void WriteAll(int fd, const std::string &bytes) {
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      ASSERT_GT(n, 0) << strerror(errno);
      done += static_cast<size_t>(n);
   }
}

std::function<void(MsgConnection *, MsgLib::Msg *)> EchoAs(uint32_t type) {
   return [type](MsgConnection *c, MsgLib::Msg *msg) {
      Ref<MsgLib::Msg> reply(new MsgLib::Msg(msg->GetBodyLength(), type));
      memcpy(reply->GetBody(), msg->GetBody(), msg->GetBodyLength());
      c->SendMsg(reply.GetPtr());
   };
}

MsgLib::Listener Recorder::Listener() {
   return [this](MsgConnection *connection, MsgLib::Msg *msg) {
      // Copied first: once told, the waiting test may end and take the recorder with it.
      const std::function<void(MsgConnection *, MsgLib::Msg *)> react = onMessage;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _deliveries.push_back({msg->GetType(), std::string(msg->GetBody(), msg->GetBodyLength())});
         _changed.notify_all();
      }
      if (react) {
         react(connection, msg);
      }
   };
}

MsgLib::DeadConnectionCallback Recorder::Dead() {
   return [this](MsgConnection *) {
      std::lock_guard<std::mutex> hold(_mutex);
      ++_dead;
      _changed.notify_all();
   };
}

bool Recorder::WaitForDeliveries(size_t n) {
   std::unique_lock<std::mutex> hold(_mutex);
   return _changed.wait_for(hold, kDeadline, [&] { return _deliveries.size() >= n; });
}

bool Recorder::WaitForDead(int n) {
   std::unique_lock<std::mutex> hold(_mutex);
   return _changed.wait_for(hold, kDeadline, [&] { return _dead >= n; });
}

std::vector<Delivery> Recorder::Deliveries() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _deliveries;
}

int Recorder::DeadCount() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _dead;
}

SocketPairConnection::SocketPairConnection(Recorder &recorder, bool startRead) {
   int fds[2];
   EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
   peer = fds[1];
   OnPool([&] {
      Ref<System::DescriptorStream> stream;
      System::GetSystemFactory()->CreateDescriptorStream(fds[0], &stream);
      connection = new MsgConnectionImpl("", "", stream.GetPtr(), recorder.Dead(), {});
      if (startRead) {
         connection->StartRead();
      }
   });
}

SocketPairConnection::~SocketPairConnection() {
   if (connection) {
      CloseAndSettle(connection.GetPtr());
   }
   if (peer >= 0) {
      ::close(peer);
   }
}

ScopedListeners::~ScopedListeners() {
   for (uint32_t type : _types) {
      MsgLib::RegisterMsgTypeListener(type, {});
   }
}

void ScopedListeners::Register(uint32_t type, const MsgLib::Listener &listener) {
   MsgLib::RegisterMsgTypeListener(type, listener);
   _types.push_back(type);
}

void FakeStream::AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) {
   if (failStart) {
      throw IOException("stream closed");
   }
   std::lock_guard<std::mutex> hold(_mutex);
   _writes.push_back({std::string(buf, static_cast<size_t>(len)), done});
}

void FakeStream::Complete(bool failed) {
   System::WriteCompletion done;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      ASSERT_LT(_completed, _writes.size());
      done = _writes[_completed++].done;
   }
   IOException error("Broken pipe");
   done(this, failed ? &error : nullptr);
}

void FakeStream::DropPending() {
   std::vector<struct Write> writes;
   std::lock_guard<std::mutex> hold(_mutex);
   writes.swap(_writes);
   _completed = 0;
}

size_t FakeStream::WriteCount() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _writes.size();
}

std::vector<std::string> FakeStream::Written() {
   std::lock_guard<std::mutex> hold(_mutex);
   std::vector<std::string> bytes;
   for (const struct Write &w : _writes) {
      bytes.push_back(w.bytes);
   }
   return bytes;
}

KeepingAcceptor::KeepingAcceptor() {
   OnPool([this] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", _port,
         [this](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            std::lock_guard<std::mutex> hold(_mutex);
            _accepted.emplace_back(c);
            ++_acceptedCount;
            dead = [](MsgConnection *) {};
         },
         _acceptor);
   });
}

size_t KeepingAcceptor::AcceptedCount() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _acceptedCount;
}

KeepingAcceptor::~KeepingAcceptor() { Stop(); }

void KeepingAcceptor::Stop() {
   if (_acceptor) {
      _acceptor->Close();
      _acceptor = Brask::Ref<MsgLib::Acceptor>();
   }
   std::vector<Brask::Ref<MsgConnection>> accepted;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      accepted.swap(_accepted);
   }
   for (const auto &connection : accepted) {
      CloseAndSettle(connection.GetPtr());
   }
}

}  // namespace MsgLibTesting
