#include "platform/zephan/zephan.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

static_assert(offsetof(ZephanResult, messages) == 8, "the message list sits at offset 8");
static_assert(offsetof(TarvoPoll, end) == sizeof(void *), "the end function is the second member");

struct ZephanOffline {
   std::string vmId;
   bool initialised = false;
};

struct ZephanOnline {
   std::string vmId;
   bool connectDone = false;
   bool errorReported = false;
   bool pollReported = false;
   ZephanCallback disconnect = nullptr;
   void *disconnectData = nullptr;
};

namespace {

struct Script {
   uint32_t connectStatus = ZEPHAN_CMD_STATUS_DONE;
   int32_t pollStatus = -1;
   bool connected = true;
};

struct State {
   std::mutex mutex;
   std::map<std::string, Script> scripts;
   std::set<ZephanOnline *> onlines;
   // Offline handles and poll objects that their users never give back stay reachable here.
   std::set<ZephanOffline *> offlines;
   std::set<TarvoPoll *> polls;
   ZephanTestCounts counts{};
};

State &Get() {
   static State *state = new State();
   return *state;
}

Script ScriptOf(State &state, const std::string &vmId) {
   auto found = state.scripts.find(vmId);
   return found == state.scripts.end() ? Script() : found->second;
}

void EndPoll(TarvoPoll *poll) {
   State &state = Get();
   {
      std::lock_guard<std::mutex> hold(state.mutex);
      ++state.counts.pollsEnded;
      state.polls.erase(poll);
   }
   std::free(poll);
}

// Calls the callback with a record whose message list holds the text (none when null).
void Report(ZephanCallback callback, void *clientData, uint32_t status, const char *text) {
   MsgList message{};
   message.format = const_cast<char *>(text);
   ZephanResult result{};
   result.status = status;
   result.messages = text != nullptr ? &message : nullptr;
   callback(clientData, &result);
}

}  // namespace

extern "C" {

TarvoPoll *TarvoPoll_InitAndAlloc(void) {
   auto *poll = static_cast<TarvoPoll *>(std::calloc(1, sizeof(TarvoPoll)));
   poll->end = EndPoll;
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   ++state.counts.pollsAllocated;
   state.polls.insert(poll);
   return poll;
}

bool TarvoPoll_Wait(TarvoPoll *, int32_t) { return true; }

void Poll_Loop(bool, bool *, int32_t) {
   struct Pending {
      ZephanCallback callback;
      void *clientData;
      uint32_t status;
   };
   std::vector<Pending> pending;
   State &state = Get();
   {
      std::lock_guard<std::mutex> hold(state.mutex);
      ++state.counts.pollLoops;
      for (ZephanOnline *online : state.onlines) {
         Script script = ScriptOf(state, online->vmId);
         if (script.pollStatus < 0 || online->pollReported || online->disconnect == nullptr) {
            continue;
         }
         online->pollReported = true;
         uint32_t status = static_cast<uint32_t>(script.pollStatus);
         if (status == ZEPHAN_CMD_STATUS_ERROR) {
            online->errorReported = true;
         }
         pending.push_back(Pending{online->disconnect, online->disconnectData, status});
      }
   }
   // Outside the lock: a callback may call back into the library.
   for (const Pending &p : pending) {
      Report(p.callback, p.clientData, p.status, p.status == ZEPHAN_CMD_STATUS_ERROR ? "vm process ended" : nullptr);
   }
}

ZephanOffline *ZephanOffline_Alloc(void) {
   auto *offline = new ZephanOffline();
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   state.offlines.insert(offline);
   return offline;
}

bool ZephanOffline_Init(ZephanOffline *offline, uint32_t, const char *, const char *vmId, const char *, const char *,
                        uint32_t, void *) {
   if (offline == nullptr || vmId == nullptr) {
      return false;
   }
   offline->vmId = vmId;
   offline->initialised = true;
   return true;
}

ZephanOnline *ZephanOnline_InitNewEx(TarvoPollPair *poll, ZephanOffline *offline, uint32_t) {
   if (poll == nullptr || poll->poll == nullptr || offline == nullptr || !offline->initialised) {
      return nullptr;
   }
   auto *online = new ZephanOnline();
   online->vmId = offline->vmId;
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   state.onlines.insert(online);
   ++state.counts.onlineLive;
   return online;
}

void ZephanOnline_ConnectOnlineLocal(ZephanOnline *online, ZephanCallback callback, void *clientData,
                                     const char *vmId) {
   if (online == nullptr || callback == nullptr) {
      return;
   }
   uint32_t status;
   State &state = Get();
   {
      std::lock_guard<std::mutex> hold(state.mutex);
      ++state.counts.connectRequests;
      status = ScriptOf(state, vmId != nullptr ? vmId : online->vmId).connectStatus;
      online->connectDone = status == ZEPHAN_CMD_STATUS_DONE;
   }
   Report(callback, clientData, status, status == ZEPHAN_CMD_STATUS_ERROR ? "connect refused" : nullptr);
}

void ZephanOnline_Release(ZephanOnline *online) {
   if (online == nullptr) {
      return;
   }
   State &state = Get();
   {
      std::lock_guard<std::mutex> hold(state.mutex);
      if (state.onlines.erase(online) == 1) {
         --state.counts.onlineLive;
      }
   }
   delete online;
}

bool ZephanOnline_IsConnected(ZephanOnline *online) {
   if (online == nullptr) {
      return false;
   }
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   return online->connectDone && !online->errorReported && ScriptOf(state, online->vmId).connected;
}

#ifndef ZEPHAN_WITHOUT_GET_STATE
int32_t ZephanOnline_GetState(ZephanOnline *online) { return ZephanOnline_IsConnected(online) ? 1 : 0; }
#endif

bool ZephanOnline_SetDisconnectCb(ZephanOnline *online, ZephanCallback callback, void *clientData) {
   if (online == nullptr || callback == nullptr) {
      return false;
   }
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   online->disconnect = callback;
   online->disconnectData = clientData;
   return true;
}

void ZephanTest_Script(const char *vmId, uint32_t connectStatus, int32_t pollStatus, bool connected) {
   if (vmId == nullptr) {
      return;
   }
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   state.scripts[vmId] = Script{connectStatus, pollStatus, connected};
}

void ZephanTest_GetCounts(ZephanTestCounts *counts) {
   if (counts == nullptr) {
      return;
   }
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   *counts = state.counts;
}

void ZephanTest_Reset(void) {
   State &state = Get();
   std::lock_guard<std::mutex> hold(state.mutex);
   state.scripts.clear();
   uint32_t live = state.counts.onlineLive;
   state.counts = ZephanTestCounts{};
   state.counts.onlineLive = live;
}

}  // extern "C"
