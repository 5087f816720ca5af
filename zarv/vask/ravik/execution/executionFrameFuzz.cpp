// Fuzz harness: what a peer sends in an execution frame (types 12 and 13). The first input byte
// picks the type, the rest is the frame's body: the head is read, and a text that it lets through
// is read as a command or an update. What reads must write back to text that reads as the same.

#include <cstring>
#include <string>
#include <vector>

#include "testing/fuzz/fuzzHarness.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/execution/executionCommand.h"

namespace {

using Vask::Execution::ExecutionCommand;
using Vask::Execution::ExecutionCommandUpdate;

// An input: the byte that picks the type, then the body the sender makes.
std::string Framed(char update, const std::string &text) {
   Brask::Ref<MsgLib::Msg> msg = Vask::Execution::MakeExecutionMsg(
      update != 0 ? Vask::Execution::kExecutionUpdateMsgType : Vask::Execution::kExecutionMsgType, text);
   std::string input(1, update);
   input.append(msg->GetBody(), msg->GetBodyLength());
   return input;
}

// What reads must write a text that reads back as the same: the same text for a command, whose
// VMs are a list; the same fields for an update, whose VM sets have no order of their own, so
// that its text may list them otherwise each time it is written.
bool Same(ExecutionCommand &a, ExecutionCommand &b) {
   std::string first;
   std::string second;
   a.Serialize(first);
   b.Serialize(second);
   return first == second;
}

bool Same(const ExecutionCommandUpdate &a, const ExecutionCommandUpdate &b) {
   return a.placementType == b.placementType && a.hostId == b.hostId && a.opId == b.opId &&
          a.completedVms == b.completedVms && a.failedVms == b.failedVms;
}

template <class T, class Read>
void RoundTrip(const std::string &text, Read read, const char *what) {
   Brask::Ref<T> first;
   if (!read(text, first)) {
      return;
   }
   std::string written;
   first->Serialize(written);
   Brask::Ref<T> again;
   if (!read(written, again)) {
      RavikFuzz::Fail(std::string("the own text of a ") + what + " does not read back: " + written);
   }
   if (!Same(*first, *again)) {
      std::string rewritten;
      again->Serialize(rewritten);
      RavikFuzz::Fail(std::string("a ") + what + " reads back as another: " + written + " / " + rewritten);
   }
}

}  // namespace

namespace RavikFuzz {

void Initialize() { ZarvTesting::Settings(); }

std::vector<std::string> Seeds() {
   return {
      Framed(0, "17 host-12:7:3fa9c210 2 16 /ds1/a b/a b.cfg21 /ds2/vm-42/vm 7:1.cfg"),
      Framed(0, "1 c0 0 "),
      Framed(0, "11 host-12:8:11 20 /ds1/vm-42/vm-42.cfg7 host-178443"),
      Framed(1,
             "0 19 host-12:7:3fa9c21-07 host-171 17 /ds1/a b/vm 1.cfg1 18 /ds1/vm-2/vm-2.cfg24 "
             "tamsk.fault.InvalidState"),
      Framed(1, "0 1 a1 b0 0"),
      // Two failed VMs that a set of their own iterates in the other order once read again.
      Framed(1, "0 1 h7 host-n71 17 /ds1/a b/vm 1.cfg2 4 /ds10 1 g1 1"),
   };
}

}  // namespace RavikFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   if (size == 0 || size - 1 > MsgLib::kMaxMsgLength - sizeof(MsgLib::MsgHdr)) {
      return 0;
   }
   const bool update = (data[0] & 1) != 0;
   const uint32_t body = static_cast<uint32_t>(size - 1);
   Brask::Ref<MsgLib::Msg> msg(
      new MsgLib::Msg(body, update ? Vask::Execution::kExecutionUpdateMsgType : Vask::Execution::kExecutionMsgType));
   if (body != 0) {
      std::memcpy(msg->GetBody(), data + 1, body);
   }
   std::string text;
   if (!Vask::Execution::ReadExecutionMsg(msg.GetPtr(), text)) {
      return 0;
   }
   if (text.size() + 4 != body || std::memcmp(text.data(), data + 5, text.size()) != 0) {
      RavikFuzz::Fail("the head let through a text that is not the frame's");
   }
   if (update) {
      RoundTrip<ExecutionCommandUpdate>(text, &ExecutionCommandUpdate::Parse, "update");
   } else {
      RoundTrip<ExecutionCommand>(text, &ExecutionCommand::Create, "command");
   }
   return 0;
}
