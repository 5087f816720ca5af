#include "zarv/vask/ravik/msg/msgConnector.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <sys/socket.h>

#include "platform/skarnsock/skarnsock.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"

using namespace Brask;
using namespace Brask::Service;
using MsgLib::LogMsg;

namespace {

constexpr size_t kMaxSkarnicName = 16;
// While a watched connect waits: a short wait for a quick connect, then slices of the watch.
constexpr int64_t kFirstWaitMillis = 20;
constexpr int64_t kWatchSliceMicros = 100000;
// The privileged ports that outgoing connections leave from: the upper half, as the well-known
// services sit below it.
constexpr uint32_t kFirstSourcePort = 512;

// The set-up of every attempt: the privileged source port first, then the skarnic when one is
// named. A connect that cannot have a privileged port still goes on (the other end then takes it
// for a stranger, and says so).
int PrepareSocket(const std::string &host, const std::string &skarnic, int fd) {
   MsgLib::BindPrivilegedSourcePort(fd);
   return skarnic.empty() ? 0 : MsgLib::BindSocketToSkarnic(host, skarnic, fd);
}

void AsyncRetry(const std::string &host, uint32_t port, size_t position, System::TCPClientSocket *socket,
                MsgConnectionImpl *connection);

// While it lasts, what is said of it is said again this often.
constexpr int64_t kRemindMicros = 10 * 60 * 1000 * 1000LL;

// A connect that leaves from an ordinary port joins as a stranger: said at error when it begins,
// and again while it goes on; the end of it at info.
void NoteSourcePortBound(bool bound, int error) {
   static std::mutex mutex;
   static bool failing = false;
   static int64_t saidAt = 0;
   const int64_t now = System::GetClock().MonotonicMicros();
   std::lock_guard<std::mutex> hold(mutex);
   if (bound) {
      if (failing) {
         failing = false;
         LogMsg(kLogInfo, "Cluster connections leave from privileged ports again");
      }
      return;
   }
   if (failing && now - saidAt < kRemindMicros) {
      return;
   }
   failing = true;
   saidAt = now;
   LogMsg(kLogError,
          "Cluster connections leave from unprivileged ports (%1): the hosts they reach cannot tell them from other "
          "processes of this host",
          strerror(error));
}

void RetryConnectComplete(const std::string &host, uint32_t port, const Ref<MsgConnectionImpl> &connection,
                          System::TCPClientSocket *socket, Exception *error, size_t next) {
   // A connection closed meanwhile tries no further: its owner let go of it.
   if (error == nullptr || connection->IsClosing()) {
      connection->AsyncConnectComplete(socket, error);
      return;
   }
   LogMsg(kLogVerbose,
          "Failed to connect address %1:%2 from skarn:(%3) with error: '%4'. Will retry with next available "
          "skarnic,if any.",
          host, port, connection->bindList[next - 1], error->GetMessage());
   try {
      Ref<System::TCPClientSocket> fresh;
      System::GetSystemFactory()->CreateTCPClientSocket(&fresh);
      if (!connection->TakeAttempt(fresh.GetPtr())) {
         connection->AsyncConnectComplete(socket, error);
         return;
      }
      AsyncRetry(host, port, next, fresh.GetPtr(), connection.GetPtr());
   } catch (const Exception &e) {
      // Nobody is left to tell but the owner.
      connection->AsyncConnectComplete(socket, const_cast<Exception *>(&e));
   }
}

void AsyncRetry(const std::string &host, uint32_t port, size_t position, System::TCPClientSocket *socket,
                MsgConnectionImpl *connection) {
   Ref<MsgConnectionImpl> held(connection);
   // The ports tried include those that anyone's datagrams name, refused as often as named.
   System::SetConnectFailureLineGate(socket, [host] { return MsgLib::NoteLine(MsgLib::kConnectFailed, host); });
   const std::vector<std::string> &names = connection->bindList;
   for (size_t i = position; i < names.size(); ++i) {
      const std::string &name = names[i];
      if (name.empty() || name.size() > kMaxSkarnicName) {
         continue;
      }
      LogMsg(kLogVerbose, "AsyncConnect to %1:%2 from %3", host, port, name);
      try {
         size_t next = i + 1;
         socket->AsyncConnect(
            host, static_cast<int>(port),
            [host, port, held, next](System::TCPClientSocket *s, Exception *error) {
               RetryConnectComplete(host, port, held, s, error, next);
            },
            [host, name](int fd) { return PrepareSocket(host, name, fd); });
         return;
      } catch (const Exception &e) {
         LogMsg(kLogError, "AsyncConnect to %1:%2 failed - %3", host, port, &e);
      }
   }
   LogMsg(kLogVerbose, "AsyncConnect to %1:%2 without binding to a skarnic.", host, port);
   try {
      socket->AsyncConnect(
         host, static_cast<int>(port),
         [held](System::TCPClientSocket *s, Exception *error) { held->AsyncConnectComplete(s, error); },
         [host](int fd) { return PrepareSocket(host, "", fd); });
   } catch (const Exception &e) {
      LogMsg(kLogError, "AsyncConnect issue to %1:%2 failed - %3", host, port, &e);
      throw;
   }
}

}  // namespace

void Connector::ConnectComplete(MsgConnection *connection, bool ok) {
   bool orphaned = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _result = ok;
      _done = true;
      orphaned = ok && _gaveUp;
      _lock->Signal();
   }
   if (orphaned) {
      connection->CloseAsync();
   }
}

bool Connector::WaitForCompletion(int64_t waitMillis, const MsgLib::ConnectWatch &watch) {
   MsgLib::WaitWatched(
      *_lock, [this] { return _done; }, System::GetClock().MonotonicMicros() + waitMillis * 1000, watch);
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_result) {
      _gaveUp = true;
   }
   return _result;
}

namespace MsgLib {

bool WaitWatched(ZarvMutex &lock, const std::function<bool()> &done, int64_t deadline, const ConnectWatch &watch) {
   System::Clock &clock = System::GetClock();
   for (;;) {
      int64_t left;
      {
         ZarvMutexHold hold(&lock);
         left = deadline - clock.MonotonicMicros();
         // What ends at once is not kept waiting for the watch's first slice.
         if (!done() && left > 0) {
            lock.Wait(watch ? std::min<int64_t>(kFirstWaitMillis, (left + 999) / 1000) : (left + 999) / 1000);
            left = deadline - clock.MonotonicMicros();
         }
         if (done()) {
            return true;
         }
         if (left <= 0) {
            return false;
         }
      }
      if (watch && !watch(clock.MonotonicMicros() + std::min<int64_t>(left, kWatchSliceMicros))) {
         ZarvMutexHold hold(&lock);
         return done();
      }
   }
}

int BindSocketToSkarnic(const std::string &host, const std::string &name, int fd) {
   std::string address = host;
   bool maybeV6 = true;
   size_t percent = host.find('%');
   if (percent != std::string::npos) {
      address = host.substr(0, percent);
      maybeV6 = percent <= 63;
   }
   in6_addr v6;
   in_addr v4;
   if (maybeV6 && inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      ifreq request;
      memset(&request, 0, sizeof(request));
      strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, SIOCGIFINDEX, &request) < 0) {
         return -1;
      }
      in6_pktinfo info;
      memset(&info, 0, sizeof(info));
      info.ipi6_ifindex = static_cast<unsigned>(request.ifr_ifindex);
      return setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
   }
   if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      return SkarnSetSockOpt(fd, SOL_SOCKET, UW_SOCKET_SO_BINDTOSKARN, name.c_str(),
                             static_cast<socklen_t>(name.size() + 1));
   }
   ThrowSystemException(EINVAL);
}

bool BindPrivilegedSourcePort(int fd) {
   sockaddr_storage local{};
   socklen_t size = sizeof local;
   if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0 ||
       (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
      return false;
   }
   auto setPort = [&local](uint32_t port) {
      const uint16_t net = htons(static_cast<uint16_t>(port));
      if (local.ss_family == AF_INET) {
         reinterpret_cast<sockaddr_in *>(&local)->sin_port = net;
      } else {
         reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port = net;
      }
   };
   constexpr uint32_t count = kPrivilegedPortEnd - kFirstSourcePort;
   // Each attempt starts where the last one ended, so that ports come round in turn.
   static std::atomic<uint32_t> next{std::random_device()() % count};
   const uint32_t start = next.fetch_add(1);
   int error = EADDRINUSE;
   for (uint32_t i = 0; i < count && error == EADDRINUSE; ++i) {
      const uint32_t port = kFirstSourcePort + (start + i) % count;
      setPort(port);
      // The bind itself shares nothing: a port that any socket of the host still uses (another
      // connection, one closed a while ago in TIME_WAIT, a listener) is passed over, so the connect
      // never meets its own address pair in use. Shared only once bound: a listener of the host's
      // own services that binds the port while the connection lives (on the wildcard or any
      // address of its own, with SO_REUSEADDR as servers set it) is not kept off.
      if (::bind(fd, reinterpret_cast<sockaddr *>(&local), size) == 0) {
         const int on = 1;
         if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            error = errno;
            break;
         }
         next.store(start + i + 1);
         NoteSourcePortBound(true, 0);
         return true;
      }
      error = errno;
   }
   NoteSourcePortBound(false, error);
   return false;
}

bool UnprivilegedProcessesBindLowPorts() {
   unsigned start = kPrivilegedPortEnd;
   if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
      if (std::fscanf(f, "%u", &start) != 1) {
         start = kPrivilegedPortEnd;
      }
      std::fclose(f);
   }
   return start < kPrivilegedPortEnd;
}

bool SayWhetherLowPortsArePrivileged() {
   static std::mutex mutex;
   static int said = -1;  // not looked yet; 0: privileged; 1: not, said at saidAt
   static int64_t saidAt = 0;
   const bool open = UnprivilegedProcessesBindLowPorts();
   const int64_t now = System::GetClock().MonotonicMicros();
   std::lock_guard<std::mutex> hold(mutex);
   if (!open) {
      if (said == 1) {
         LogMsg(kLogInfo, "Only privileged processes of this host may bind ports below %1 again", kPrivilegedPortEnd);
      }
      said = 0;
      return false;
   }
   if (said != 1 || now - saidAt >= kRemindMicros) {
      LogMsg(kLogError,
             "Unprivileged processes of this host may bind ports below %1 (net.ipv4.ip_unprivileged_port_start): "
             "other hosts cannot tell this host's agent from them",
             kPrivilegedPortEnd);
      said = 1;
      saidAt = now;
   }
   return true;
}

void CreateConnection(const std::string &peerId, const std::string &thumbprint, const std::string &host, uint32_t port,
                      const ConnectCompletion &completion, const DeadConnectionCallback &dead,
                      Ref<MsgConnection> &out) {
   Ref<System::TCPClientSocket> socket;
   System::GetSystemFactory()->CreateTCPClientSocket(&socket);
   Ref<MsgConnectionImpl> connection(new MsgConnectionImpl(peerId, thumbprint, socket.GetPtr(), dead, completion));
   connection->bindList = GetBindList();
   AsyncRetry(host, port, 0, socket.GetPtr(), connection.GetPtr());
   out = connection;
}

void Connect(const std::string &peerId, const std::string &thumbprint, const std::string &host, uint32_t port,
             const std::vector<std::string> &, uint32_t timeoutMs, const DeadConnectionCallback &dead,
             Ref<MsgConnection> &out, const ConnectWatch &watch) {
   LogMsg(kLogVerbose, "Attempting AsyncConnect to master host %1:%2", peerId, port);
   Ref<Connector> connector(new Connector);
   Ref<MsgConnection> connection;
   size_t names = GetBindList().size();
   CreateConnection(
      peerId, thumbprint, host, port, [connector](MsgConnection *c, bool ok) { connector->ConnectComplete(c, ok); },
      dead, connection);
   int64_t wait = static_cast<int64_t>(timeoutMs) * static_cast<int64_t>(names == 0 ? 1 : names);
   if (connector->WaitForCompletion(wait, watch)) {
      out = connection;
      return;
   }
   LogMsg(kLogError, "AsyncConnect failed");
   // A handshake that failed is told as it failed: a refused certificate (the caller distrusts
   // the address for it), or a peer that ended it, which is no time-out at all.
   std::shared_ptr<Exception> failed = DynamicCast<MsgConnectionImpl>(connection)->GetHandshakeError();
   if (failed) {
      failed->Throw();
   }
   throw TimeoutException();
}

}  // namespace MsgLib
