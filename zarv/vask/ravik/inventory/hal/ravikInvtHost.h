#pragma once

// Whether the agent is connected to the local host-management service, and the one place that
// makes and breaks that connection for the rest of the agent. Connection attempts are serialised;
// the flag is read by any thread without a lock; one callback hears every change.

#include <functional>
#include <string>

class RavikInvtHost {
public:
   enum ConnectState { NotConnected = 0, Connected = 1 };
   using ConnectCallback = std::function<void(ConnectState)>;

   static bool Init();
   // Replaces the callback and makes the first connection attempt through the reconnect monitor.
   static bool SetConnectCallback(const ConnectCallback &callback);
   // A listener start that throws disconnects again before the exception goes on to the caller.
   static bool Connect();
   // Takes no lock: Connect calls it under its own, the update loop without.
   static void Disconnect();
   static bool IsConnected();
   // Tests only: the flag alone, without a connection behind it.
   static void SetConnectedForTest(bool connected);
   static void ConnectStateToString(ConnectState state, std::string &out);

private:
   // Disconnect after a failed listener start; its core-runtime exceptions are logged.
   static void DisconnectQuietly();
};
