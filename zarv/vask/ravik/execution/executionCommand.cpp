/*
 * Writes commands and updates as text, reads them back, frames the text for a message, and makes
 * the actions a command stands for. Strings travel with their length in front, so paths with
 * spaces or colons need no escaping. Create reads the command id and type code, picks the class
 * and lets it read the rest; Execute then hands the command to the execution manager. GetActions
 * makes the actions on first use and keeps them under the command's mutex, which SetFault takes
 * too. Readers set their output only once the whole text has been accepted.
 */
#include "zarv/vask/ravik/execution/executionCommand.h"

#include <endian.h>

#include <cstring>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/startSecondaryAction.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Execution {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

constexpr size_t kTextLengthSize = 4;

// Holds no state of its own, so ShareSource::Get can make a new one for each call.
class InventoryShareSource : public ShareSource, public Brask::ObjectImpl {
public:
   void ComputeFlattenedShares(double &sharesPerVcpu, double &sharesPerMB) override {
      Inventory::InventoryManagerImpl::GetInstance()->ComputeFlattenedShares(sharesPerVcpu, sharesPerMB);
   }
};

ZarvPublished<ShareSource> gShareSource;  // null: the inventory

// Peeking consumes nothing. It also reports the end on a stream that has already failed, so the
// reading loops stop there too.
bool AtEnd(std::istream &in) { return in.peek() == std::char_traits<char>::eof(); }

void LogBadContent() { LogExecution(kLogError, "Bad message content"); }

}  // namespace

// The body is the length followed by the text: 7 bytes of text make an 11-byte body that starts
// with 7, 0, 0, 0. The fixed byte order lets hosts of either endianness read it.
Brask::Ref<MsgLib::Msg> MakeExecutionMsg(uint32_t type, const std::string &text) {
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(kTextLengthSize + text.size()), type));
   uint32_t length = htole32(static_cast<uint32_t>(text.size()));
   std::memcpy(msg->GetBody(), &length, kTextLengthSize);
   std::memcpy(msg->GetBody() + kTextLengthSize, text.data(), text.size());
   return msg;
}

bool ReadExecutionMsg(MsgLib::Msg *msg, std::string &text) {
   uint32_t payload = msg->GetBodyLength();
   // The length field can be copied out only when the body holds all four of its bytes.
   if (payload < kTextLengthSize) {
      LogExecution(kLogError,
                   msg->GetType() == kExecutionMsgType ? "Short RAVIKExecutionMsg" : "Short RAVIKExecutionUpdateMsg");
      return false;
   }
   uint32_t length = 0;
   std::memcpy(&length, msg->GetBody(), kTextLengthSize);
   length = le32toh(length);
   // In 64 bits: a declared length near 4 GB must not wrap around to match.
   if (static_cast<uint64_t>(length) + kTextLengthSize != payload) {
      LogExecution(kLogError, "Expected %1 got %2", static_cast<uint64_t>(length) + kTextLengthSize, payload);
      return false;
   }
   // The length is passed explicitly, so a NUL within the text does not end it early.
   text.assign(msg->GetBody() + kTextLengthSize, length);
   return true;
}

Brask::Ref<ShareSource> ShareSource::Get() {
   Brask::Ref<ShareSource> source = gShareSource.Get();
   return source ? source : Brask::Ref<ShareSource>(new InventoryShareSource());
}

void ShareSource::Publish(const Brask::Ref<ShareSource> &source) { gShareSource.Set(source); }

ExecutionCommand::ExecutionCommand(const std::string &commandId) : _commandId(commandId) {}

ExecutionCommand::ExecutionCommand(const std::string &hostId, uint32_t counter)
    : _commandId(Brask::FormatToString("%1:%2:%3", hostId, counter, Vask::NewOpIdSuffix(32))) {}

ExecutionCommand::~ExecutionCommand() = default;

// Without a published execution manager the command is not started, and the caller gets no sign of
// it.
void ExecutionCommand::Execute() {
   if (Brask::Ref<ExecutionManager> manager = ExecutionManager::Get()) {
      manager->StartActions(Brask::Ref<ExecutionCommand>(this));
   }
}

// In "1 c0 0 " the id is one byte long, "c"; the 0 directly behind it is the type code, and the
// class chosen by it reads the second 0 as its VM count. The id needs no separator after it
// because its length already says where it stops.
bool ExecutionCommand::Create(const std::string &text, Brask::Ref<ExecutionCommand> &out) {
   std::istringstream in(text);
   std::string commandId;
   if (!Vask::ReadString(in, commandId)) {
      LogBadContent();
      return false;
   }
   int32_t type = 0;
   in >> type;
   if (in.fail() || in.bad()) {
      LogExecution(kLogError, "Invalid input stream: type");
      return false;
   }
   Brask::Ref<ExecutionCommand> command;
   if (type == 0) {
      command = new VmFailoverCommand(commandId);
   } else if (type == 1) {
      command = new VmStartSecondaryCommand(commandId);
   } else {
      LogExecution(kLogError, "Bad message type %1", type);
      return false;
   }
   // Deserialize has logged its own reason. Returning before out is assigned keeps a half-read
   // command from the caller.
   if (!command->Deserialize(in)) {
      return false;
   }
   out = command;
   return true;
}

void VmFailoverCommand::Serialize(std::string &out) {
   std::ostringstream text;
   Vask::WriteString(_commandId, text);
   // The spaces after the numbers are part of the format: a count of 2 followed by a path of
   // length 16 would otherwise read as 216.
   text << GetType() << ' ' << vms.size() << ' ';
   for (const std::string &vm : vms) {
      Vask::WriteString(vm, text);
   }
   out = text.str();
}

bool VmFailoverCommand::Deserialize(std::istream &in) {
   int32_t count = 0;
   in >> count;
   // Text that is no number sets the fail bit and leaves count at 0, so checking the value alone
   // would take it for an empty list.
   if (in.fail() || in.bad() || count < 0) {
      LogExecution(kLogError, "Invalid input stream: numVms(%1)", count);
      return false;
   }
   // The declared count only bounds the loop: the text itself decides how much is kept.
   for (int32_t i = 0; i < count && !AtEnd(in); ++i) {
      std::string vm;
      // Text may stop early only between two VMs: a count of 3 with two whole paths gives two VMs,
      // while a path cut in the middle refuses the command.
      if (!Vask::ReadString(in, vm)) {
         LogBadContent();
         return false;
      }
      vms.push_back(std::move(vm));
   }
   return true;
}

void VmFailoverCommand::GetActions(std::vector<Brask::Ref<CommandAction>> &out) {
   std::lock_guard<std::mutex> hold(_actionsMutex);
   // An empty _actions means they have not been made yet. A command without VMs stops here each
   // time and never asks for shares.
   if (_actions.empty() && !vms.empty()) {
      double sharesPerVcpu = 0;
      double sharesPerMB = 0;
      bool abort = false;
      try {
         // Only a Brask::Exception turns into aborted actions. Any other exception leaves with
         // _actions still empty, so the next call tries again from the start.
         ShareSource::Get()->ComputeFlattenedShares(sharesPerVcpu, sharesPerMB);
      } catch (const Brask::Exception &e) {
         LogExecution(kLogError, "Cannot get sharePerRsc [%1], will abort all actions", e.GetMessage());
         abort = true;
      }
      for (size_t i = 0; i < vms.size(); ++i) {
         // The index gives each VM's action an operation id of its own: command
         // "host-12:7:3fa9c21" makes "host-12:7:3fa9c21-0", then "-1", and so on in the order of
         // vms.
         Brask::Ref<CommandAction> action(new FailoverAction(
            vms[i], Brask::FormatToString("%1-%2", _commandId, static_cast<uint64_t>(i)), sharesPerVcpu, sharesPerMB));
         if (abort) {
            // The actions are made even without shares, so the caller still gets one per VM, each
            // carrying the status and fault that explain why it cannot run.
            action->Abort(CommandAction::kSharesUnavailable);
         }
         _actions.push_back(action);
      }
   }
   // Appends, so whatever the caller already collected in out stays.
   out.insert(out.end(), _actions.begin(), _actions.end());
}

// Replaces what out held; the secondary command's version appends.
void VmFailoverCommand::GetVms(std::vector<std::string> &out) { out = vms; }

void VmFailoverCommand::SetFault(const Brask::Ref<Pektra::MethodFault> &fault) {
   std::lock_guard<std::mutex> hold(_actionsMutex);
   for (const Brask::Ref<CommandAction> &action : _actions) {
      // All the actions share the one fault object, and their status is left as it was.
      action->fault = fault;
   }
}

void VmStartSecondaryCommand::Serialize(std::string &out) {
   std::ostringstream text;
   Vask::WriteString(_commandId, text);
   text << GetType() << ' ';
   Vask::WriteString(primaryVmId, text);
   Vask::WriteString(secondaryHostId, text);
   // The port directly follows the host id, as in "7 host-178443": the length 7 ends the id after
   // "host-17", and the rest is the port 8443. As the last field it needs no space after it.
   text << secondaryHostPort;
   out = text.str();
}

bool VmStartSecondaryCommand::Deserialize(std::istream &in) {
   // The end is checked between the two strings, so text that stops after the primary gives just
   // the one error line below and none from ReadString.
   bool read = Vask::ReadString(in, primaryVmId) && !AtEnd(in) && Vask::ReadString(in, secondaryHostId);
   if (read) {
      in >> secondaryHostPort;
      // A port outside the int32 range fails here. Zero and negative ports read well and are
      // turned down later, in GetActions.
      read = !in.fail();
   }
   if (!read) {
      LogBadContent();
   }
   return read;
}

void VmStartSecondaryCommand::GetActions(std::vector<Brask::Ref<CommandAction>> &out) {
   std::lock_guard<std::mutex> hold(_actionsMutex);
   if (!_action) {
      // This must come before the cast to unsigned, which would turn -5 into 4294967291. No action
      // is stored, so each further call warns again and adds nothing.
      if (secondaryHostPort < 1) {
         LogExecution(kLogWarning, "Invalid port %1 in deserialized message, ignoring action", secondaryHostPort);
         return;
      }
      // The command id serves as the operation id without an index, since there is just one
      // action.
      _action =
         new StartSecondaryAction(primaryVmId, _commandId, secondaryHostId, static_cast<uint32_t>(secondaryHostPort));
   }
   out.push_back(_action);
}

void VmStartSecondaryCommand::GetVms(std::vector<std::string> &out) { out.push_back(primaryVmId); }

void VmStartSecondaryCommand::SetFault(const Brask::Ref<Pektra::MethodFault> &fault) {
   std::lock_guard<std::mutex> hold(_actionsMutex);
   if (_action) {
      _action->fault = fault;
   }
}

ExecutionCommandUpdate::ExecutionCommandUpdate(uint32_t placementType, const std::string &hostId,
                                               const std::string &opId)
    : placementType(placementType), hostId(hostId), opId(opId) {
   completedVms.max_load_factor(1.0);
   failedVms.max_load_factor(1.0);
}

ExecutionCommandUpdate::~ExecutionCommandUpdate() = default;

// Both containers are hashed, so the order of the VMs in the text is not fixed; readers must not
// depend on it.
void ExecutionCommandUpdate::Serialize(std::string &out) const {
   std::ostringstream text;
   text << placementType << ' ';
   Vask::WriteString(opId, text);
   Vask::WriteString(hostId, text);
   text << completedVms.size() << ' ';
   for (const std::string &vm : completedVms) {
      Vask::WriteString(vm, text);
   }
   text << failedVms.size() << ' ';
   for (const auto &[vm, faultType] : failedVms) {
      Vask::WriteString(vm, text);
      Vask::WriteString(faultType, text);
   }
   out = text.str();
}

// The operation id comes before the host id here, the reverse of the constructor's argument order.
bool ExecutionCommandUpdate::Parse(const std::string &text, Brask::Ref<ExecutionCommandUpdate> &out) {
   std::istringstream in(text);
   int32_t type = 0;
   in >> type;
   std::string opId;
   if (!Vask::ReadString(in, opId)) {
      LogExecution(kLogError, "OpID deserialization failed");
      return false;
   }
   std::string hostId;
   if (!Vask::ReadString(in, hostId)) {
      LogBadContent();
      return false;
   }
   Brask::Ref<ExecutionCommandUpdate> update(new ExecutionCommandUpdate(static_cast<uint32_t>(type), hostId, opId));

   int32_t completed = 0;
   in >> completed;
   // A count that is no number leaves 0 and a failed stream: this loop is skipped, the next count
   // stays 0 as well, and the check at the end refuses the text.
   if (completed < 0) {
      LogExecution(kLogError, "Invalid value for completedVms: %1", completed);
      return false;
   }
   for (int32_t i = 0; i < completed && !AtEnd(in); ++i) {
      std::string vm;
      if (!Vask::ReadString(in, vm)) {
         LogBadContent();
         return false;
      }
      update->completedVms.insert(std::move(vm));
   }

   int32_t failed = 0;
   in >> failed;
   if (failed < 0) {
      LogExecution(kLogError, "Invalid value for failedVms: %1", failed);
      return false;
   }
   for (int32_t i = 0; i < failed && !AtEnd(in); ++i) {
      std::string vm;
      std::string faultType;
      if (!Vask::ReadString(in, vm) || !Vask::ReadString(in, faultType)) {
         LogBadContent();
         return false;
      }
      // Logged before faultType is moved away. The line is written as each VM is read, so it can
      // appear even when the text is refused further on.
      LogExecution(kLogWarning, "Vm %1 failed to failover on %2. FaultType: %3", vm, hostId, faultType);
      // Assigning through the index lets a later entry for the same VM replace the earlier fault.
      update->failedVms[vm] = std::move(faultType);
   }

   // Catches a failed read of either count; until here such text looks like empty lists.
   if (in.fail()) {
      LogExecution(kLogError, "Bad message content from %1: %2", hostId, text);
      return false;
   }
   out = update;
   return true;
}

}  // namespace Execution
}  // namespace Vask
