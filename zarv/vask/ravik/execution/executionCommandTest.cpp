// Execution commands and command updates in their text form and their message frames, and the
// actions a command makes.

#include "zarv/vask/ravik/execution/executionCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/execution/mockShareSource.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/startSecondaryAction.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using testing::_;
using testing::DoAll;
using testing::ElementsAre;
using testing::SetArgReferee;
using testing::StartsWith;
using Vask::Execution::CommandAction;
using Vask::Execution::ExecutionCommand;
using Vask::Execution::ExecutionCommandUpdate;
using Vask::Execution::FailoverAction;
using Vask::Execution::StartSecondaryAction;
using Vask::Execution::VmFailoverCommand;
using Vask::Execution::VmStartSecondaryCommand;

// Captures the log of both the string reader and the execution code, and holds a mock share
// source, so failover actions can be made without an inventory.
class ExecutionCommandTest : public ZarvTesting::AppTest {
protected:
   // The tests compare fault types and enum value names, which are looked up through Pektra's type
   // system.
   ExecutionCommandTest() { Pektra::InitTypeSystem(); }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(log_, level, "Execution"); }
   // The error lines of the string reader ("Default") and of execution, in the order written.
   std::vector<std::string> Errors() {
      // Both loggers go into one list because a string that does not read often leaves two lines,
      // the reader's and then the command's, and their order is part of what is checked.
      std::vector<std::string> lines;
      for (const Brask::Service::LogCapture::Record &record : log_.Records()) {
         if (record.level == kLogError && (record.logger == "Default" || record.logger == "Execution")) {
            lines.push_back(record.text);
         }
      }
      return lines;
   }

   Brask::Service::LogCapture log_{{"Default", "Execution"}};
   ExecutionMocks::ScopedShareSource shares_;
};

TEST_F(ExecutionCommandTest, CommandsReadBackFromTheirText) {
   Ref<VmFailoverCommand> failover(new VmFailoverCommand("host-12:7:3fa9c21"));
   failover->vms = {"/ds1/a b/a b.cfg", "/ds2/vm-42/vm 7:1.cfg"};
   std::string text;
   failover->Serialize(text);
   // The id is 17 bytes long, the type code 0 follows it directly, then come the count 2 and the
   // paths of 16 and 21 bytes. The spaces and the colon in the paths show that the lengths alone
   // mark where each one ends.
   EXPECT_EQ(text, "17 host-12:7:3fa9c210 2 16 /ds1/a b/a b.cfg21 /ds2/vm-42/vm 7:1.cfg");
   Ref<ExecutionCommand> read;
   ASSERT_TRUE(ExecutionCommand::Create(text, read));
   EXPECT_EQ(read->GetCommandId(), "host-12:7:3fa9c21");
   EXPECT_EQ(read->GetType(), 0u);
   std::vector<std::string> vms;
   read->GetVms(vms);
   EXPECT_EQ(vms, failover->vms);

   Ref<VmFailoverCommand> one(new VmFailoverCommand("host-12:7:3fa9c21"));
   one->vms = {"/ds1/a b/a b.cfg"};
   one->Serialize(text);
   EXPECT_EQ(text, "17 host-12:7:3fa9c210 1 16 /ds1/a b/a b.cfg");

   Ref<VmFailoverCommand> empty(new VmFailoverCommand("c"));
   empty->Serialize(text);
   // The space after the count is written even when no VM follows.
   EXPECT_EQ(text, "1 c0 0 ");
   ASSERT_TRUE(ExecutionCommand::Create(text, read));
   std::vector<Ref<CommandAction>> actions;
   read->GetActions(actions);
   EXPECT_TRUE(actions.empty());

   // The port follows the host id with nothing between them.
   Ref<VmStartSecondaryCommand> secondary(new VmStartSecondaryCommand("host-12:8:1"));
   secondary->primaryVmId = "/ds1/vm-42/vm-42.cfg";
   secondary->secondaryHostId = "host-17";
   secondary->secondaryHostPort = 8443;
   secondary->Serialize(text);
   // After the 11-byte id comes type code 1, then the 20-byte path, the 7-byte host id and the
   // port.
   EXPECT_EQ(text, "11 host-12:8:11 20 /ds1/vm-42/vm-42.cfg7 host-178443");
   ASSERT_TRUE(ExecutionCommand::Create(text, read));
   // Create hands out the base type, so the cast shows that type code 1 picked the right class.
   auto *readSecondary = dynamic_cast<VmStartSecondaryCommand *>(read.GetPtr());
   ASSERT_NE(readSecondary, nullptr);
   EXPECT_EQ(readSecondary->primaryVmId, "/ds1/vm-42/vm-42.cfg");
   EXPECT_EQ(readSecondary->secondaryHostId, "host-17");
   EXPECT_EQ(readSecondary->secondaryHostPort, 8443);
   // The vector is still empty from the command without VMs; since GetActions appends, a size of 1
   // counts this command's action alone.
   read->GetActions(actions);
   ASSERT_EQ(actions.size(), 1u);
   auto *action = dynamic_cast<StartSecondaryAction *>(actions[0].GetPtr());
   ASSERT_NE(action, nullptr);
   EXPECT_EQ(action->cfgPath, "/ds1/vm-42/vm-42.cfg");
   EXPECT_EQ(action->opId, "host-12:8:1");
   EXPECT_EQ(action->secondaryHost, "host-17");
   EXPECT_EQ(action->secondaryHostPort, 8443u);
   EXPECT_EQ(action->GetTypeName(), "FtRestartSecondary");
   // Asked again: the same action, not a second one.
   std::vector<Ref<CommandAction>> again;
   read->GetActions(again);
   EXPECT_THAT(again, ElementsAre(actions[0]));
   EXPECT_TRUE(Errors().empty());
}

TEST_F(ExecutionCommandTest, TheMastersCommandIdNamesHostCounterAndARandomSuffix) {
   Ref<VmFailoverCommand> first(new VmFailoverCommand(std::string("host-12"), 7u));
   Ref<VmFailoverCommand> second(new VmFailoverCommand(std::string("host-12"), 8u));
   // The suffix is random, so only its form can be checked. The expression has to match the whole
   // id, which rules out anything after the hex digits.
   EXPECT_THAT(first->GetCommandId(), testing::MatchesRegex("host-12:7:[0-9a-f]+"));
   EXPECT_THAT(second->GetCommandId(), testing::MatchesRegex("host-12:8:[0-9a-f]+"));
}

TEST_F(ExecutionCommandTest, TextThatDoesNotReadIsRefusedWithItsReason) {
   // 2048 bytes is the longest string the reader takes, so these two lie on either side of the
   // limit.
   const std::string long2049(2049, 'v');
   const std::string long2048(2048, 'v');
   struct Case {
      const char *name;
      std::string text;
      std::vector<std::string> errors;  // starts of the error lines, in order
   };
   // Most texts start with the id "c" and its type code, then break at one place. "1 c1 3 abc3
   // def4294967296" reads as the primary "abc" and the host "def", with a port of 2 to the power
   // 32 that does not fit an int32. Failures inside ReadString expect two lines, the others one.
   const Case cases[] = {
      {"type 2", "1 c2 ", {"Bad message type 2"}},
      {"no type", "1 cx", {"Invalid input stream: type"}},
      {"negative count", "1 c0 -1 ", {"Invalid input stream: numVms(-1)"}},
      {"no count", "1 c0 x", {"Invalid input stream: numVms("}},
      {"vm of 2049 bytes",
       "1 c0 1 2049 " + long2049,
       {"[Vask::ReadString] Invalid string strSize = 2049", "Bad message content"}},
      {"negative vm length", "1 c0 1 -1 x", {"[Vask::ReadString] Invalid string strSize = -1", "Bad message content"}},
      {"vm cut short", "1 c0 1 9 abc", {"[Vask::ReadString] Invalid string content", "Bad message content"}},
      {"id of 2049 bytes",
       "2049 " + long2049 + "0 0 ",
       {"[Vask::ReadString] Invalid string strSize = 2049", "Bad message content"}},
      {"secondary without host", "1 c1 3 abc", {"Bad message content"}},
      {"secondary without port", "1 c1 3 abc3 def", {"Bad message content"}},
      {"secondary with a port too large", "1 c1 3 abc3 def4294967296", {"Bad message content"}},
   };
   for (const Case &c : cases) {
      // The capture lives as long as the test, so lines of the previous case would be counted in
      // this one.
      log_.Clear();
      // The output starts as a known command, so a refusal that still replaced it would show in
      // its id.
      Ref<ExecutionCommand> out(new VmFailoverCommand("kept"));
      EXPECT_FALSE(ExecutionCommand::Create(c.text, out)) << c.name;
      EXPECT_EQ(out->GetCommandId(), "kept") << c.name;
      std::vector<std::string> errors = Errors();
      // The sizes must agree before the loop indexes c.errors by the position in errors.
      ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
      for (size_t i = 0; i < errors.size(); ++i) {
         EXPECT_THAT(errors[i], StartsWith(c.errors[i])) << c.name;
      }
   }

   // 2048 bytes still travel, and a text that ends early after a whole VM keeps what it holds.
   Ref<ExecutionCommand> read;
   // Three VMs are declared but two are present, and the text ends exactly after "ab".
   ASSERT_TRUE(ExecutionCommand::Create("1 c0 3 2048 " + long2048 + "2 ab", read));
   std::vector<std::string> vms;
   read->GetVms(vms);
   EXPECT_THAT(vms, ElementsAre(long2048, "ab"));
   // A NUL cuts the path.
   ASSERT_TRUE(ExecutionCommand::Create(std::string("1 c0 1 5 ab\0cd", 14), read));
   // The explicit size of 14 keeps the bytes behind the NUL in the text. All five declared bytes
   // are read, but the path ends at "ab". GetVms replaces the list, so nothing of the previous
   // command remains.
   read->GetVms(vms);
   EXPECT_THAT(vms, ElementsAre("ab"));
}

TEST_F(ExecutionCommandTest, ASecondaryCommandWithoutAPortMakesNoAction) {
   // 0 is the largest port refused and -5 stands for the negative ones. The minus sign directly
   // behind the host id, "7 host-17-5", still reads as part of the port.
   for (int32_t port : {0, -5}) {
      log_.Clear();
      Ref<VmStartSecondaryCommand> command(new VmStartSecondaryCommand("c"));
      command->primaryVmId = "/ds1/vm-42/vm-42.cfg";
      command->secondaryHostId = "host-17";
      command->secondaryHostPort = port;
      std::string text;
      command->Serialize(text);
      Ref<ExecutionCommand> read;
      // Reading succeeds with such a port; it is GetActions that refuses it, with a warning and
      // not an error.
      ASSERT_TRUE(ExecutionCommand::Create(text, read)) << text;
      std::vector<Ref<CommandAction>> actions;
      read->GetActions(actions);
      EXPECT_TRUE(actions.empty()) << port;
      EXPECT_THAT(Lines(kLogWarning),
                  ElementsAre("Invalid port " + std::to_string(port) + " in deserialized message, ignoring action"));
   }
}

TEST_F(ExecutionCommandTest, FailoverActionsCarryTheirIndexAndTheCommandsShares) {
   // WillOnce allows a single call, so the second GetActions below would fail the test if it
   // computed the shares again.
   EXPECT_CALL(*shares_.source, ComputeFlattenedShares(_, _))
      .WillOnce(DoAll(SetArgReferee<0>(1000.0), SetArgReferee<1>(10.0)));
   Ref<VmFailoverCommand> command(new VmFailoverCommand("host-12:7:3fa9c21"));
   command->vms = {"/ds1/vm-1/vm-1.cfg", "/ds1/vm-2/vm-2.cfg"};
   std::vector<Ref<CommandAction>> actions;
   command->GetActions(actions);
   ASSERT_EQ(actions.size(), 2u);
   for (size_t i = 0; i < actions.size(); ++i) {
      auto *failover = dynamic_cast<FailoverAction *>(actions[i].GetPtr());
      ASSERT_NE(failover, nullptr);
      EXPECT_EQ(failover->cfgPath, command->vms[i]);
      EXPECT_EQ(failover->opId, "host-12:7:3fa9c21-" + std::to_string(i));
      EXPECT_EQ(failover->vmName, command->vms[i]);
      EXPECT_EQ(failover->sharesPerVcpu, 1000.0);
      EXPECT_EQ(failover->sharesPerMB, 10.0);
      EXPECT_EQ(failover->status, 0u);
      EXPECT_EQ(failover->GetTypeName(), "VmFailover");
   }
   // The shares are computed once; later calls hand out the same actions.
   std::vector<Ref<CommandAction>> again;
   command->GetActions(again);
   EXPECT_EQ(again, actions);

   Ref<Pektra::MethodFault> fault(new Tamsk::Fault::Timedout());
   // The fault reaches the actions through the command's own list; the references taken earlier
   // see it because they point to the same objects.
   command->SetFault(fault);
   EXPECT_EQ(actions[0]->fault, fault);
   EXPECT_EQ(actions[1]->fault, fault);
}

TEST_F(ExecutionCommandTest, SharesThatCannotBeComputedAbortEveryAction) {
   // The exception has to be a Brask one, the kind GetActions turns into aborted actions.
   EXPECT_CALL(*shares_.source, ComputeFlattenedShares(_, _)).WillOnce([](double &, double &) {
      throw Brask::InvalidStateException("no shares");
   });
   Ref<VmFailoverCommand> command(new VmFailoverCommand("c"));
   command->vms = {"/ds1/vm-1/vm-1.cfg", "/ds1/vm-2/vm-2.cfg", "/ds1/vm-3/vm-3.cfg"};
   std::vector<Ref<CommandAction>> actions;
   command->GetActions(actions);
   ASSERT_EQ(actions.size(), 3u);
   for (const Ref<CommandAction> &action : actions) {
      // 5 is kSharesUnavailable, which tells this abort from the scheduler's other refusals.
      EXPECT_EQ(action->status, 5u) << action->cfgPath;
      ASSERT_TRUE(action->fault) << action->cfgPath;
      EXPECT_EQ(action->fault->GetType(), Pektra::GetType<Tamsk::Fault::InvalidState>());
   }
   // One failed computation gives one line, however many actions it aborts.
   EXPECT_THAT(Lines(kLogError), ElementsAre("Cannot get sharePerRsc [no shares], will abort all actions"));
}

TEST_F(ExecutionCommandTest, UpdatesReadBackFromTheirText) {
   Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate(0, "host-17", "host-12:7:3fa9c21-0"));
   // A single VM in each list keeps the expected text exact, since the hashed containers promise
   // no order for more.
   update->completedVms = {"/ds1/a b/vm 1.cfg"};
   update->failedVms = {{"/ds1/vm-2/vm-2.cfg", "tamsk.fault.InvalidState"}};
   std::string text;
   update->Serialize(text);
   // Placement type 0, the 19-byte operation id, the 7-byte host id, then one completed VM of 17
   // bytes and one failed VM of 18 bytes with its 24-byte fault name.
   EXPECT_EQ(
      text,
      "0 19 host-12:7:3fa9c21-07 host-171 17 /ds1/a b/vm 1.cfg1 18 /ds1/vm-2/vm-2.cfg24 tamsk.fault.InvalidState");
   Ref<ExecutionCommandUpdate> read;
   ASSERT_TRUE(ExecutionCommandUpdate::Parse(text, read));
   EXPECT_EQ(read->placementType, 0u);
   EXPECT_EQ(read->opId, update->opId);
   EXPECT_EQ(read->hostId, "host-17");
   EXPECT_EQ(read->completedVms, update->completedVms);
   EXPECT_EQ(read->failedVms, update->failedVms);
   // The warning comes from Parse, once for each failed VM it reads.
   EXPECT_THAT(Lines(kLogWarning),
               ElementsAre("Vm /ds1/vm-2/vm-2.cfg failed to failover on host-17. FaultType: tamsk.fault.InvalidState"));

   // A VM named twice keeps its last fault.
   ASSERT_TRUE(ExecutionCommandUpdate::Parse("1 1 o1 h0 2 1 a1 x1 a1 y", read));
   // The text holds type 1, operation "o", host "h", no completed VM and two failed entries, both
   // for "a": first with fault "x", then with "y".
   EXPECT_EQ(read->placementType, 1u);
   EXPECT_EQ(read->failedVms, (std::unordered_map<std::string, std::string>{{"a", "y"}}));
   // Empty lists.
   ASSERT_TRUE(ExecutionCommandUpdate::Parse("0 0 0 0 0 ", read));
   // Both ids have length 0 in this text, which reads as well as the two zero counts do.
   EXPECT_TRUE(read->completedVms.empty());
   EXPECT_TRUE(read->failedVms.empty());
}

TEST_F(ExecutionCommandTest, UpdateTextThatDoesNotReadIsRefused) {
   struct Case {
      const char *name;
      std::string text;
      std::vector<std::string> errors;
   };
   // In "0 1 o1 h0 1 1 a9 x" the failed VM "a" has a fault name declared as 9 bytes with only one
   // present. In the last two cases a word stands where a count belongs; they are refused only by
   // the final stream check, whose line repeats the host and the whole text.
   const Case cases[] = {
      {"no op id", "0 x", {"[Vask::ReadString] Invalid string strSize", "OpID deserialization failed"}},
      {"host too long", "0 1 o2049 ", {"[Vask::ReadString] Invalid string strSize = 2049", "Bad message content"}},
      {"negative completed", "0 1 o1 h-1 ", {"Invalid value for completedVms: -1"}},
      {"negative failed", "0 1 o1 h0 -2 ", {"Invalid value for failedVms: -2"}},
      {"completed cut short", "0 1 o1 h1 5 ab", {"[Vask::ReadString] Invalid string content", "Bad message content"}},
      {"fault missing", "0 1 o1 h0 1 1 a9 x", {"[Vask::ReadString] Invalid string content", "Bad message content"}},
      {"non-numeric failed count", "0 1 o1 h0 many", {"Bad message content from h: 0 1 o1 h0 many"}},
      {"non-numeric completed count", "0 1 o1 hsome", {"Bad message content from h: 0 1 o1 hsome"}},
   };
   for (const Case &c : cases) {
      log_.Clear();
      // The host id "kept" marks the update that must survive each refusal.
      Ref<ExecutionCommandUpdate> out(new ExecutionCommandUpdate(0, "kept", ""));
      EXPECT_FALSE(ExecutionCommandUpdate::Parse(c.text, out)) << c.name;
      EXPECT_EQ(out->hostId, "kept") << c.name;
      std::vector<std::string> errors = Errors();
      ASSERT_EQ(errors.size(), c.errors.size()) << c.name << ": " << testing::PrintToString(errors);
      for (size_t i = 0; i < errors.size(); ++i) {
         EXPECT_THAT(errors[i], StartsWith(c.errors[i])) << c.name;
      }
   }
}

TEST_F(ExecutionCommandTest, FramesHoldTheTextBehindItsLength) {
   Ref<MsgLib::Msg> msg = Vask::Execution::MakeExecutionMsg(12, "1 c0 0 ");
   // 8 bytes of frame header, 4 of text length and 7 of text.
   ASSERT_EQ(msg->GetLength(), 8u + 4u + 7u);
   const unsigned char *bytes = reinterpret_cast<const unsigned char *>(msg->GetBuffer());
   // The three little-endian numbers are the whole frame's length 19, its type 12 and the text's
   // length 7; the frame's length includes its own header.
   EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 12),
             (std::vector<unsigned char>{19, 0, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0}));
   EXPECT_EQ(std::string(msg->GetBuffer() + 12, 7), "1 c0 0 ");
   std::string text;
   ASSERT_TRUE(Vask::Execution::ReadExecutionMsg(msg.GetPtr(), text));
   EXPECT_EQ(text, "1 c0 0 ");

   struct Case {
      uint32_t type;
      uint32_t bodyLength;
      uint32_t declared;
      const char *error;
   };
   // A body under 4 bytes is short, and the message names the frame by its type. A declared 7
   // needs a body of 11, not 10. A declared 0xffffffff needs 4294967299, a sum that would wrap to
   // 3 in 32 bits.
   const Case cases[] = {
      {12, 3, 0, "Short RAVIKExecutionMsg"},
      {13, 0, 0, "Short RAVIKExecutionUpdateMsg"},
      {13, 10, 7, "Expected 11 got 10"},
      {12, 10, 0xffffffffu, "Expected 4294967299 got 10"},
   };
   for (const Case &c : cases) {
      log_.Clear();
      Ref<MsgLib::Msg> bad(new MsgLib::Msg(c.bodyLength, c.type));
      std::memset(bad->GetBody(), 'x', c.bodyLength);
      // The bodies of 3 and 0 bytes have no room for the length, and copying it would write past
      // their end.
      if (c.bodyLength >= 4) {
         std::memcpy(bad->GetBody(), &c.declared, 4);
      }
      EXPECT_FALSE(Vask::Execution::ReadExecutionMsg(bad.GetPtr(), text)) << c.error;
      // The error is compared as a whole and must be the only one, so a frame is refused for a
      // single reason.
      EXPECT_THAT(Lines(kLogError), ElementsAre(c.error));
   }
}

}  // namespace
