// The agent's connection state towards the local host-management service.

#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

namespace {

struct InvtHostState {
   Ref<ZarvMutex> connectLock{new ZarvMutex("RavikInvtHost::connectLock", 9)};
   std::atomic<bool> connected{false};
   // Replaced under the callback guard; called on a copy, so a replacement never destroys a
   // callback that runs.
   std::mutex callbackGuard;
   std::shared_ptr<RavikInvtHost::ConnectCallback> callback;
};

InvtHostState &State() {
   static InvtHostState *state = new InvtHostState();
   return *state;
}

Ref<ZarvMutex> ConnectLock() { return Brask::AtomicSnapshot(State().connectLock); }

void Tell(RavikInvtHost::ConnectState change) {
   std::shared_ptr<RavikInvtHost::ConnectCallback> callback;
   {
      std::lock_guard<std::mutex> hold(State().callbackGuard);
      callback = State().callback;
   }
   if (callback && *callback) {
      (*callback)(change);
   }
}

}  // namespace

bool RavikInvtHost::Init() {
   Brask::AtomicStore(State().connectLock, Ref<ZarvMutex>(new ZarvMutex("RavikInvtHost::connectLock", 9)));
   return true;
}

bool RavikInvtHost::SetConnectCallback(const ConnectCallback &callback) {
   {
      std::lock_guard<std::mutex> hold(State().callbackGuard);
      State().callback = std::make_shared<ConnectCallback>(callback);
   }
   return HalCnx::CalydMonitor::Start();
}

bool RavikInvtHost::Connect() {
   Ref<ZarvMutex> lock = ConnectLock();
   ZarvMutexHold hold(lock.GetPtr());
   InvtHostState &state = State();
   if (state.connected.load()) {
      return true;
   }
   if (!HalCnx::LoginLocal()) {
      return false;
   }
   state.connected.store(true);
   Tell(Connected);
   bool started = false;
   try {
      started = HalCnx::StartListener();
   } catch (const Brask::Exception &) {
      // Left connected, every later Connect would report success with no update loop running.
      DisconnectQuietly();
      throw;
   }
   if (started) {
      return true;
   }
   Log(HalCnxState::Logger(), kLogError, "Could not load data from calyd");
   DisconnectQuietly();
   return false;
}

void RavikInvtHost::DisconnectQuietly() {
   try {
      Disconnect();
   } catch (const Brask::Exception &e) {
      Log(HalCnxState::Logger(), kLogError, "Error while disconnect: %1", e.GetMessage());
   }
}

void RavikInvtHost::Disconnect() {
   HalCnx::Disconnected();
   State().connected.store(false);
   Tell(NotConnected);
   Log(HalCnxState::Logger(), kLogError, "Lost the connection to calyd");
}

bool RavikInvtHost::IsConnected() { return State().connected.load(); }

void RavikInvtHost::SetConnectedForTest(bool connected) { State().connected.store(connected); }

void RavikInvtHost::ConnectStateToString(ConnectState state, std::string &out) {
   switch (state) {
   case NotConnected:
      out = "NotConnected";
      return;
   case Connected:
      out = "Connected";
      return;
   }
   Panic("NOT_REACHED %s:%d\n", "zarv/vask/ravik/inventory/hal/ravikInvtHost", __LINE__);
}
