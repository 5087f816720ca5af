#pragma once

// TCP keep-alive and raw socket options of a TCP stream, set directly on its descriptor, and the two
// process-wide keep-alive settings that new client and server connections receive.

#include <sys/socket.h>

#include <cstdint>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace System {

// Failures of the system calls: EBADF and ENOTSOCK (a closed connection has no descriptor) give
// InvalidArgumentException "Invalid argument", ENOPROTOOPT NotSupportedException, anything else
// SystemException. Times are microseconds, handed to the system rounded up to whole seconds.
class TCPNativeOptions : public virtual Object {
public:
   virtual void EnableKeepAlive() = 0;
   virtual void DisableKeepAlive() = 0;
   virtual bool IsKeepAliveEnabled() = 0;
   // Negative: "Negative values are not accepted"; above 2^31-1 seconds: "Value too big" (both
   // InvalidArgumentException, before the descriptor is touched).
   virtual void SetKeepAliveIdleTime(int64_t microseconds) = 0;
   virtual void SetKeepAliveProbeTime(int64_t microseconds) = 0;
   // False when the system refuses; the conversion errors still throw.
   virtual bool TrySetKeepAliveProbeTime(int64_t microseconds) = 0;
   virtual void SetKeepAliveProbeCount(int count) = 0;
   // False when the system refuses; never throws.
   virtual bool TrySetKeepAliveProbeCount(int count) = 0;
   virtual int64_t GetKeepAliveIdleTime() = 0;
   virtual int64_t GetKeepAliveProbeTime() = 0;
   virtual int GetKeepAliveProbeCount() = 0;
   // The system's result (0, or -1 with errno set); never throws.
   virtual int SetSockOpt(int level, int name, const void *value, socklen_t length) = 0;

protected:
   ~TCPNativeOptions() = default;
};

// The operations over one descriptor, shared by every stream class that offers the options.
namespace TcpOptions {
void SetInt(int fd, int level, int name, int value);
int GetInt(int fd, int level, int name);
// Rounded up to whole seconds, with the range checks of SetKeepAliveIdleTime.
int SecondsOf(int64_t microseconds);
}  // namespace TcpOptions

// B is GenericStream (accepted connections) or GenericClientSocket (client sockets). The descriptor
// is asked of the stream's I/O object at each call; a stream without one acts as closed.
template <class B>
class TCPNativeOptionsImpl : public virtual TCPNativeOptions, public B {
public:
   using B::B;

   void EnableKeepAlive() override { TcpOptions::SetInt(Handle(), SOL_SOCKET, SO_KEEPALIVE, 1); }
   void DisableKeepAlive() override { TcpOptions::SetInt(Handle(), SOL_SOCKET, SO_KEEPALIVE, 0); }
   bool IsKeepAliveEnabled() override { return TcpOptions::GetInt(Handle(), SOL_SOCKET, SO_KEEPALIVE) != 0; }
   void SetKeepAliveIdleTime(int64_t microseconds) override {
      int seconds = TcpOptions::SecondsOf(microseconds);
      TcpOptions::SetInt(Handle(), kTcpLevel, kKeepIdle, seconds);
   }
   void SetKeepAliveProbeTime(int64_t microseconds) override {
      int seconds = TcpOptions::SecondsOf(microseconds);
      TcpOptions::SetInt(Handle(), kTcpLevel, kKeepInterval, seconds);
   }
   bool TrySetKeepAliveProbeTime(int64_t microseconds) override {
      int seconds = TcpOptions::SecondsOf(microseconds);
      return ::setsockopt(Handle(), kTcpLevel, kKeepInterval, &seconds, sizeof seconds) == 0;
   }
   void SetKeepAliveProbeCount(int count) override { TcpOptions::SetInt(Handle(), kTcpLevel, kKeepCount, count); }
   bool TrySetKeepAliveProbeCount(int count) override {
      return ::setsockopt(Handle(), kTcpLevel, kKeepCount, &count, sizeof count) == 0;
   }
   int64_t GetKeepAliveIdleTime() override {
      return int64_t{TcpOptions::GetInt(Handle(), kTcpLevel, kKeepIdle)} * 1000000;
   }
   int64_t GetKeepAliveProbeTime() override {
      return int64_t{TcpOptions::GetInt(Handle(), kTcpLevel, kKeepInterval)} * 1000000;
   }
   int GetKeepAliveProbeCount() override { return TcpOptions::GetInt(Handle(), kTcpLevel, kKeepCount); }
   int SetSockOpt(int level, int name, const void *value, socklen_t length) override {
      return ::setsockopt(Handle(), level, name, value, length);
   }

private:
   // The Linux numbers, the same on every processor we build for.
   static constexpr int kTcpLevel = 6;
   static constexpr int kKeepIdle = 4;
   static constexpr int kKeepInterval = 5;
   static constexpr int kKeepCount = 6;

   int Handle() {
      Ref<StreamIoObject> io = this->GetIoObject();
      return io ? io->GetNativeHandle() : -1;
   }
};

struct TcpKeepAliveSettings {
   bool isEnabled = false;
   int64_t idleTime = 0;  // microseconds
   int64_t probeTime = 0;  // microseconds
   int32_t probeCount = 0;
};

// Written once during start-up, read without a lock afterwards.
TcpKeepAliveSettings &GetClientKeepAliveSettings();
TcpKeepAliveSettings &GetServerKeepAliveSettings();

// Fills the two settings from "brask/tcpKeepAlive/clientSocket" and ".../serverSocket" below the
// root view ("isEnabled", "idleTimeSec", "probeTimeSec", "probeCount"); an absent subtree
// leaves its settings alone, a missing key is false or 0.
void ReadKeepAliveSettings(Service::Config::View &root);

// Applies enabled settings to a new connection; failures are logged with the tag ("client" or
// "server") and never thrown.
void ApplyKeepAliveSettings(TCPNativeOptions *connection, const TcpKeepAliveSettings &settings, const char *tag);

}  // namespace System
}  // namespace Brask
