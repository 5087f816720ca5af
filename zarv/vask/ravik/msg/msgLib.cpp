#include "zarv/vask/ravik/msg/msgLib.h"

#include <endian.h>

#include <array>
#include <mutex>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"

using namespace Brask;
using namespace Brask::Service;

namespace MsgLib {
namespace {

struct LibState {
   std::array<Listener, kMaxMsgTypes> listeners;
   // Written by Init before any connection exists, then only read.
   Ref<Logger> logger;
   bool useSSL = false;

   // The bind list changes on the cluster manager's thread while connections copy it.
   std::mutex bindMutex;
   std::vector<std::string> bindList;

   // Replaced by every Init, so that a restart begins a fresh interval.
   std::mutex linesMutex;
   Ref<ZarvSummedLines> lines;
};

// Lives to the process's end: connections may finish on pool threads during exit.
LibState &State() {
   static LibState *state = new LibState;
   return *state;
}

std::vector<std::string> Split(const std::string &text) {
   std::vector<std::string> pieces;
   size_t start = 0;
   while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      if (end > start) {
         pieces.push_back(text.substr(start, end - start));
      }
      start = end + 1;
   }
   return pieces;
}

}  // namespace

Msg::Msg(uint32_t bodyLength, uint32_t type) : _buffer(new char[bodyLength + sizeof(MsgHdr)]) {
   _hdr = reinterpret_cast<MsgHdr *>(_buffer.get());
   _hdr->length = htole32(bodyLength + sizeof(MsgHdr));
   _hdr->type = htole32(type);
}

void RegisterMsgTypeListener(uint32_t type, const Listener &listener) {
   if (type >= kMaxMsgTypes) {
      LogMsg(kLogError, "RegisterMsgTypeListener: Msg type too large (%1 >= %2)", type, kMaxMsgTypes);
      throw InvalidArgumentException();
   }
   State().listeners[type] = listener;
}

const Listener *GetMsgTypeListener(uint32_t type) {
   if (type >= kMaxMsgTypes || !State().listeners[type]) {
      return nullptr;
   }
   return &State().listeners[type];
}

void Init(bool useSSL) {
   LibState &state = State();
   // Made once: connections of an earlier start may still be logging through it.
   static std::once_flag once;
   std::call_once(once, [&] { state.logger = Vask::GetLogger("Message"); });
   state.useSSL = useSSL;
   std::vector<std::string> names = Split(ZarvConfig::GetStringOr("", "ravik.bindToSkarnic"));
   {
      std::lock_guard<std::mutex> hold(state.bindMutex);
      state.bindList = std::move(names);
   }
   static_assert(kSummedLines == 4);
   Ref<ZarvSummedLines> fresh(new ZarvSummedLines(state.logger.GetPtr(), {{kLogInfo, "connections were destroyed"},
                                                                          {kLogError, "client handshakes failed"},
                                                                          {kLogError, "accepted streams timed out"},
                                                                          {kLogWarning, "connects failed"}}));
   Ref<ZarvSummedLines> old;
   {
      std::lock_guard<std::mutex> hold(state.linesMutex);
      old = std::move(state.lines);
      state.lines = fresh;
   }
   if (old) {
      old->Close();
   }
}

namespace {

Ref<ZarvSummedLines> SummedLines() {
   LibState &state = State();
   std::lock_guard<std::mutex> hold(state.linesMutex);
   return state.lines;
}

}  // namespace

bool NoteLine(SummedLine kind, const std::string &address) {
   Ref<ZarvSummedLines> lines = SummedLines();
   return !lines || lines->Note(kind, address);
}

void FlushSummedLines() {
   if (Ref<ZarvSummedLines> lines = SummedLines()) {
      lines->Flush();
   }
}

void Start() {
   // Nothing to start: the handshakes of both sides wait on the reactor, with no thread of their own.
}

void Dump(Writer &writer, const std::string &prefix) {
   LibState &state = State();
   Format(writer, "%1MsgLib:\n", prefix);
   std::string indent = prefix + "   ";
   Format(writer, "%1useSSL=%2\n", indent, state.useSSL);
}

Logger *GetLogger() { return State().logger.GetPtr(); }

bool GetUseSSL() { return State().useSSL; }

std::vector<std::string> GetBindList() {
   std::lock_guard<std::mutex> hold(State().bindMutex);
   return State().bindList;
}

void SetLocalPelvoSkarnics(const std::vector<std::string> &names) {
   LogMsg(kLogVerbose, "Setting local Pelvo skarnics to size:%1", static_cast<uint32_t>(names.size()));
   LibState &state = State();
   std::lock_guard<std::mutex> hold(state.bindMutex);
   // Equal counts are not enough: renamed interfaces must replace the old names.
   if (state.bindList == names) {
      return;
   }
   LogMsg(kLogVerbose, "Existing Pelvo skarnic(s) of size:%1 are cleared.",
          static_cast<uint32_t>(state.bindList.size()));
   state.bindList.clear();
   for (const std::string &name : names) {
      LogMsg(kLogVerbose, "Adding Pelvo skarn:%1 for bind.", name);
      state.bindList.push_back(name);
   }
}

}  // namespace MsgLib
