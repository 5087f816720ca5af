#pragma once

// A stream that makes its own connection: it resolves its address asynchronously, tries the
// resolved endpoints one at a time in the resolver's order until one connects, and installs the
// connected socket object as its I/O object. A close during the resolution or an attempt cancels it.

#include <cstdint>
#include <functional>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/socketAddressResolver.h"

namespace Brask {
namespace System {

class GenericClientSocket : public GenericStream {
public:
   using ConnectDone = std::function<void(GenericClientSocket *, Exception *)>;
   // Called with the descriptor of every socket before its connect starts; negative fails the connect.
   using ConfigureHook = std::function<int32_t(int32_t)>;

   enum ConnectState : int32_t { kIdle = 0, kConnecting = 1, kConnected = 2, kFailed = 3 };

   // On a pool thread: connect completions run on the calling thread's current work queue.
   GenericClientSocket();
   explicit GenericClientSocket(WorkQueue *queue);
   ~GenericClientSocket() override;

   // Only before the connect starts ("Invalid state" otherwise).
   void Bind(BindingInfo *binding);
   // Applied to every attempt; negative sizes are refused, -1 at construction leaves the default.
   void SetReceiveBufferSize(int32_t size);
   void SetSendBufferSize(int32_t size);

   // done runs once, never inside this call; a second connect is refused through done.
   void AsyncConnect(SocketAddressResolver *resolver, const ConnectDone &done, const ConfigureHook &configure);
   // Returns when connected; throws what the connect failed with.
   void Connect(SocketAddressResolver *resolver);

   // Cancels the phase in progress; the socket can no longer connect.
   void CloseUnlocked() override;

   ConnectState GetConnectState();

   // A failed attempt's line is written only when the gate, if any, answers true: the owner of a
   // connect to an address that anyone may name (a port a forged datagram gives) sums those lines
   // with its own. The attempt and its end are the same either way.
   void SetConnectFailureLineGate(const LineGate &gate);

private:
   enum CancelReason : int32_t { kRunning = 0, kResolveCancelled = 1, kClosedManually = 2 };

   static const char *ReasonText(int32_t reason);
   void StoreBufferSize(int32_t &field, int32_t size);
   void PostRefusal(const ConnectDone &done, const Exception &refusal);
   void StartResolve(const Ref<SocketAddressResolver> &resolver);
   void OnResolved(const boost::system::error_code &error, const Ref<SocketAddressResolver> &resolver);
   void AttemptNext(const Ref<SocketAddressResolver> &resolver, const boost::system::error_code &error,
                    const Ref<StreamSocketObject> &previous);
   void OnConnected(const boost::system::error_code &error, const Ref<SocketAddressResolver> &resolver,
                    const Ref<StreamSocketObject> &socket);
   // failure, when given, is reported instead of the code.
   void FinishConnect(const boost::system::error_code &error, Ref<StreamSocketObject> socket,
                      const Exception *failure = nullptr);
   void LogCancelled(const char *format, const boost::system::error_code &error);
   bool SayConnectFailure();

   int32_t _recvBufferSize = -1;
   int32_t _sendBufferSize = -1;
   ConnectDone _connectCb;
   std::function<void()> _cancelFn = [] {};
   ConfigureHook _configureFn;
   Ref<BindingInfo> _localBinding;
   Ref<WorkQueue> _connectQueue;
   // Written under the lock by the cancel functions, read between steps without it.
   std::atomic<int32_t> _cancelReason{kRunning};
   ConnectState _connectState = kIdle;
   LineGate _connectFailureLineGate;  // under the stream lock
};

// Sets the gate on the stream when it is one that makes its own connection; false when it is not.
bool SetConnectFailureLineGate(Stream *stream, const LineGate &gate);

}  // namespace System
}  // namespace Brask
