/*
 * Gives tests real and fake ends for message connections, and ways to wait for what happens on
 * them. Callbacks and the listener's poll thread run beside the test, so what they record sits
 * behind the object's mutex, and the test reads copies or waits on a condition. Streams and
 * acceptors are made through OnPool, which returns once the work has run, so its lambdas may
 * capture locals by reference. Teardown first stops the source of new connections, then settles
 * those already taken. The TCP table readers look at sockets from outside, through /proc.
 */
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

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

// Both words are stored little-endian whatever the host. The length is taken as given, so a test
// can announce a size that does not match the bytes that follow.
std::string Frame(uint32_t length, uint32_t type) {
   MsgLib::MsgHdr hdr{htole32(length), htole32(type)};
   return std::string(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
}

std::string Message(uint32_t type, uint32_t bodyLength, uint8_t seed) {
   // The length field counts the header too: a 20-byte body is announced as 28.
   std::string bytes = Frame(bodyLength + 8, type);
   bytes.reserve(bytes.size() + bodyLength);
   for (uint32_t i = 0; i < bodyLength; ++i) {
      // The pattern wraps at 256: with seed 250, the byte at offset 10 is 260 - 256 = 4.
      bytes.push_back(static_cast<char>(static_cast<uint8_t>(seed + i)));
   }
   return bytes;
}

size_t CountLines(const Service::LogCapture &capture, int level, const std::string &text, bool prefix,
                  const std::string &logger) {
   size_t n = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, level, logger)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test;
      // an empty text then matches each line.
      n += (prefix ? line.rfind(text, 0) == 0 : line == text) ? 1 : 0;
   }
   return n;
}

// Works only while the caller holds exactly one reference: with a second one the count stays above
// 1 and the wait ends in a failed expectation.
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
      // ASSERT leaves only this function; the caller runs on, with part of the bytes written.
      ASSERT_GT(n, 0) << strerror(errno);
      done += static_cast<size_t>(n);
   }
}

std::function<void(MsgConnection *, MsgLib::Msg *)> EchoAs(uint32_t type) {
   return [type](MsgConnection *c, MsgLib::Msg *msg) {
      // The Ref holds the reply until SendMsg has returned, then gives up this function's share.
      Ref<MsgLib::Msg> reply(new MsgLib::Msg(msg->GetBodyLength(), type));
      memcpy(reply->GetBody(), msg->GetBody(), msg->GetBodyLength());
      c->SendMsg(reply.GetPtr());
   };
}

// The callback keeps a bare pointer to the recorder, which must outlive the registration.
// onMessage is read without the lock, so set it before messages can arrive. It runs after the lock
// is released, so a reaction may call Deliveries() without blocking on itself.
MsgLib::Listener Recorder::Listener() {
   return [this](MsgConnection *connection, MsgLib::Msg *msg) {
      // Copied first: once told, the waiting test may end and take the recorder with it.
      const std::function<void(MsgConnection *, MsgLib::Msg *)> react = onMessage;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _deliveries.push_back({msg->GetType(), std::string(msg->GetBody(), msg->GetBodyLength())});
         // Notified under the lock: a waiter cannot return, and destroy the recorder, while
         // notify_all still uses _changed.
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
   // The predicate is checked before sleeping and n is a total since construction, so deliveries
   // that came before the call count. False means the deadline passed first.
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

// The connection gets fds[0] and the test keeps fds[1]. The dead callback points into the
// recorder, which therefore has to outlive this object.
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
   // A test that closes the peer itself must set it to -1, or the descriptor number is closed a
   // second time here.
   if (peer >= 0) {
      ::close(peer);
   }
}

// Slots are left empty, not given back an earlier listener. Declared after the recorder its
// listeners point to, this object is destroyed first and empties the slots in time.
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
   // Thrown before anything is recorded: a write that fails to start has no completion to call.
   if (failStart) {
      throw IOException("stream closed");
   }
   std::lock_guard<std::mutex> hold(_mutex);
   _writes.push_back({std::string(buf, static_cast<size_t>(len)), done});
}

// Completes writes in the order they came. The entry stays in _writes, so Written() still shows
// its bytes and its completion is held until DropPending.
void FakeStream::Complete(bool failed) {
   System::WriteCompletion done;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      ASSERT_LT(_completed, _writes.size());
      done = _writes[_completed++].done;
   }
   IOException error("Broken pipe");
   // Called without the lock, since a completion may start the next AsyncWrite, which takes it.
   // The error lives only for this call.
   done(this, failed ? &error : nullptr);
}

void FakeStream::DropPending() {
   // Declared before the lock, so destroyed after it is released: whatever the completions let go
   // of may call back into this stream.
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
      // _port goes in as 0 and comes back as the port that was bound.
      MsgLib::CreateAcceptor(
         "127.0.0.1", _port,
         [this](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            std::lock_guard<std::mutex> hold(_mutex);
            _accepted.emplace_back(c);
            // Counted apart from _accepted, which Stop empties.
            ++_acceptedCount;
            // A connection left without a dead callback is dropped by the acceptor, so an empty
            // one is set.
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

// The acceptor closes first, so that no connection arrives after the swap. A second call, as from
// the destructor, finds nothing left to do.
void KeepingAcceptor::Stop() {
   if (_acceptor) {
      _acceptor->Close();
      _acceptor = Brask::Ref<MsgLib::Acceptor>();
   }
   std::vector<Brask::Ref<MsgConnection>> accepted;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      // Swapped, not copied: a copy would hold a second reference and CloseAndSettle would wait in
      // vain. The waiting is then done without the lock.
      accepted.swap(_accepted);
   }
   for (const auto &connection : accepted) {
      CloseAndSettle(connection.GetPtr());
   }
}

namespace {

// Port 0 binds to a free port the system picks; any other port is connected to. Returns -1 on
// failure.
int LoopbackSocket(uint32_t port) {
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd >= 0 && (port == 0 ? ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address)
                             : ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address)) != 0) {
      ADD_FAILURE() << strerror(errno);
      ::close(fd);
      return -1;
   }
   return fd;
}

uint32_t LocalPort(int fd) {
   sockaddr_in address{};
   socklen_t size = sizeof address;
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
   return ntohs(address.sin_port);
}

struct TcpEntry {
   uint32_t localPort;
   uint32_t remotePort;
   std::string state;
};

// Loopback entries only: 127.0.0.1 on both ends, as IPv4 or as IPv4 mapped into IPv6.
std::vector<TcpEntry> LoopbackTcpEntries() {
   std::vector<TcpEntry> entries;
   for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream table(path);
      std::string line;
      std::getline(table, line);
      while (std::getline(table, line)) {
         std::istringstream fields(line);
         std::string slot, local, remote, state;
         fields >> slot >> local >> remote >> state;
         const size_t l = local.rfind(':');
         const size_t r = remote.rfind(':');
         if (l == std::string::npos || r == std::string::npos) {
            continue;
         }
         const std::string loopback = local.size() > 14 ? "0000000000000000FFFF00000100007F" : "0100007F";
         if (local.substr(0, l) != loopback || remote.substr(0, r) != loopback) {
            continue;
         }
         // Ports are hexadecimal: 1F90 becomes 8080.
         entries.push_back({static_cast<uint32_t>(std::stoul(local.substr(l + 1), nullptr, 16)),
                            static_cast<uint32_t>(std::stoul(remote.substr(r + 1), nullptr, 16)), state});
      }
   }
   return entries;
}

}  // namespace

SilentListener::SilentListener(Mode mode, std::string answer) : _answer(std::move(answer)) {
   _listener = LoopbackSocket(0);
   EXPECT_EQ(0, ::listen(_listener, mode == kFull ? 0 : 128)) << strerror(errno);
   _port = LocalPort(_listener);
   if (mode == kFull) {
      // A backlog of none holds one connection: this one fills it.
      _filler = LoopbackSocket(_port);
      return;
   }
   EXPECT_EQ(0, ::pipe2(_wake, O_CLOEXEC)) << strerror(errno);
   // Started last, once the descriptors Run polls are set.
   _thread = std::thread([this] { Run(); });
}

SilentListener::~SilentListener() {
   if (_thread.joinable()) {
      const char stop = 0;
      EXPECT_EQ(1, ::write(_wake[1], &stop, 1));
      // Joined before any descriptor is closed, so Run cannot poll a number that was closed or
      // reused; after it, _open needs no lock.
      _thread.join();
   }
   for (int fd : _open) {
      if (fd >= 0) {
         ::close(fd);
      }
   }
   for (int fd : {_listener, _filler, _wake[0], _wake[1]}) {
      if (fd >= 0) {
         ::close(fd);
      }
   }
}

void SilentListener::Run() {
   for (;;) {
      std::vector<pollfd> watched{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
      // Maps poll entries back to positions in _open. With _open holding -1, 7, 9, watched[2] is
      // descriptor 7 and index[0] is 1. Positions are not erased, so _open, _peers and _bytes stay
      // aligned.
      std::vector<size_t> index;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         for (size_t i = 0; i < _open.size(); ++i) {
            if (_open[i] >= 0) {
               watched.push_back({_open[i], POLLIN, 0});
               index.push_back(i);
            }
         }
      }
      // Waits without the lock, so the test can read the counters meanwhile.
      if (::poll(watched.data(), watched.size(), -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         ADD_FAILURE() << strerror(errno);
         return;
      }
      if (watched[0].revents != 0) {
         return;
      }
      if (watched[1].revents != 0) {
         sockaddr_in peer{};
         socklen_t size = sizeof peer;
         int fd = ::accept4(_listener, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
         if (fd >= 0) {
            std::lock_guard<std::mutex> hold(_mutex);
            _open.push_back(fd);
            _peers.push_back(ntohs(peer.sin_port));
            _bytes.push_back(0);
         }
      }
      for (size_t k = 2; k < watched.size(); ++k) {
         if (watched[k].revents == 0) {
            continue;
         }
         char buffer[4096];
         const ssize_t n = ::recv(watched[k].fd, buffer, sizeof buffer, 0);
         std::lock_guard<std::mutex> hold(_mutex);
         if (n > 0) {
            // Checked before the count grows below, which is what makes the answer go out once.
            if (_bytes[index[k - 2]] == 0 && !_answer.empty()) {
               // Far less than a socket's buffer: the send does not wait.
               EXPECT_EQ(static_cast<ssize_t>(_answer.size()),
                         ::send(watched[k].fd, _answer.data(), _answer.size(), MSG_NOSIGNAL));
            }
            _bytes[index[k - 2]] += static_cast<size_t>(n);
         } else if (n == 0 || errno != EINTR) {
            // Everything the other end sent was read first, so the close is an orderly one.
            ::close(watched[k].fd);
            // Leaves the entry in place but out of the next poll.
            _open[index[k - 2]] = -1;
            ++_closed;
         }
      }
   }
}

std::vector<uint32_t> SilentListener::Peers() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _peers;
}

size_t SilentListener::BytesFrom(size_t n) {
   std::lock_guard<std::mutex> hold(_mutex);
   // A connection not taken yet reads as 0 bytes, so a test can poll for it.
   return n < _bytes.size() ? _bytes[n] : 0;
}

size_t SilentListener::Closed() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _closed;
}

// A loopback connection appears twice in the table, once for each end; only the end whose local
// port is `from` matches.
std::vector<std::string> TcpStates(uint32_t from, uint32_t to) {
   std::vector<std::string> states;
   for (const TcpEntry &entry : LoopbackTcpEntries()) {
      if (entry.localPort == from && entry.remotePort == to) {
         states.push_back(entry.state);
      }
   }
   return states;
}

std::vector<uint32_t> TcpPortsTo(uint32_t to, const std::string &state) {
   std::vector<uint32_t> ports;
   for (const TcpEntry &entry : LoopbackTcpEntries()) {
      if (entry.remotePort == to && (state.empty() || entry.state == state)) {
         ports.push_back(entry.localPort);
      }
   }
   return ports;
}

// The listening socket itself does not show up: its remote address is all zeros, which the
// loopback filter drops.
std::vector<uint32_t> TcpPeersAt(uint32_t at) {
   std::vector<uint32_t> ports;
   for (const TcpEntry &entry : LoopbackTcpEntries()) {
      if (entry.localPort == at) {
         ports.push_back(entry.remotePort);
      }
   }
   return ports;
}

}  // namespace MsgLibTesting
