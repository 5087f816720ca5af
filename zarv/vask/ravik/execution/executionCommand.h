#pragma once

// Execution commands (what a host is to restart, sent by the master) and command updates (what a
// host restarted or failed to, sent back in batches), their text form, and the frame of the cluster
// messages 12 "RAVIKExecutionMsg" and 13 "RAVIKExecutionUpdateMsg" that carry them: after the
// 8-byte frame header, the text length (4 bytes, little-endian) and the text without a NUL.

#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
// The actions the commands make.
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/startSecondaryAction.h"

namespace MsgLib {
class Msg;
}  // namespace MsgLib

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
namespace Execution {

class CommandAction;

constexpr uint32_t kExecutionMsgType = 12;
constexpr uint32_t kExecutionUpdateMsgType = 13;

// A frame of type 12 or 13 holding the text.
Brask::Ref<MsgLib::Msg> MakeExecutionMsg(uint32_t type, const std::string &text);
// The text of a frame of type 12 or 13; false, with "Short RAVIKExecutionMsg" (or
// "...UpdateMsg") or "Expected %1 got %2", when the frame's lengths do not agree.
bool ReadExecutionMsg(MsgLib::Msg *msg, std::string &text);

// Where the failover actions of a command take their flattened shares from: the inventory's
// cluster-wide computation in the agent, a double in tests.
class ShareSource : public virtual Brask::Object {
public:
   // Shares per virtual CPU and per MB; a Brask::Exception when they cannot be computed.
   virtual void ComputeFlattenedShares(double &sharesPerVcpu, double &sharesPerMB) = 0;

   static Brask::Ref<ShareSource> Get();
   // Null brings the inventory back.
   static void Publish(const Brask::Ref<ShareSource> &source);

protected:
   virtual ~ShareSource() = default;
};

class ExecutionCommand : public Brask::ObjectImpl {
public:
   // The receiver's form, with the id the master gave.
   explicit ExecutionCommand(const std::string &commandId);
   // The master's form: "%1:%2:%3" of its host id, its command counter and a random suffix.
   ExecutionCommand(const std::string &hostId, uint32_t counter);
   ~ExecutionCommand() override;

   virtual void Serialize(std::string &out) = 0;
   // Reads what follows the type code; false (logged) for text that does not read.
   virtual bool Deserialize(std::istream &in) = 0;
   // Hands the command to the local execution manager.
   virtual void Execute();
   // The actions, made on first use; the same ones on every later call.
   virtual void GetActions(std::vector<Brask::Ref<CommandAction>> &out) = 0;
   virtual void GetVms(std::vector<std::string> &out) = 0;
   virtual uint32_t GetType() = 0;
   // Gives every action made so far this fault.
   virtual void SetFault(const Brask::Ref<Pektra::MethodFault> &fault) = 0;

   // The receiver of message type 12: the command the text holds; false (logged) when it does not
   // read, out unchanged.
   static bool Create(const std::string &text, Brask::Ref<ExecutionCommand> &out);

   const std::string &GetCommandId() const { return _commandId; }

protected:
   const std::string _commandId;
   // Guards the actions: the scheduler asks for them while the execution manager may fault them.
   std::mutex _actionsMutex;
};

// Type code 0: restart these VMs here.
class VmFailoverCommand : public ExecutionCommand {
public:
   using ExecutionCommand::ExecutionCommand;

   void Serialize(std::string &out) override;
   bool Deserialize(std::istream &in) override;
   void GetActions(std::vector<Brask::Ref<CommandAction>> &out) override;
   void GetVms(std::vector<std::string> &out) override;
   uint32_t GetType() override { return 0; }
   void SetFault(const Brask::Ref<Pektra::MethodFault> &fault) override;

   // Configuration-file paths, in the master's order; filled before the command is sent or run.
   std::vector<std::string> vms;

private:
   std::vector<Brask::Ref<CommandAction>> _actions;  // under _actionsMutex
};

// Type code 1: start the fault-tolerance secondary of a primary that runs here on another host.
class VmStartSecondaryCommand : public ExecutionCommand {
public:
   using ExecutionCommand::ExecutionCommand;

   void Serialize(std::string &out) override;
   bool Deserialize(std::istream &in) override;
   void GetActions(std::vector<Brask::Ref<CommandAction>> &out) override;
   void GetVms(std::vector<std::string> &out) override;
   uint32_t GetType() override { return 1; }
   void SetFault(const Brask::Ref<Pektra::MethodFault> &fault) override;

   std::string primaryVmId;
   std::string secondaryHostId;
   int32_t secondaryHostPort = 0;

private:
   Brask::Ref<CommandAction> _action;  // under _actionsMutex
};

// The outcomes of one placement type's actions on one host within a batch.
class ExecutionCommandUpdate : public Brask::ObjectImpl {
public:
   ExecutionCommandUpdate(uint32_t placementType, const std::string &hostId, const std::string &opId);
   ~ExecutionCommandUpdate() override;

   void Serialize(std::string &out) const;
   // False (logged) for text that does not read, out unchanged.
   static bool Parse(const std::string &text, Brask::Ref<ExecutionCommandUpdate> &out);

   uint32_t placementType;
   std::string hostId;
   std::unordered_set<std::string> completedVms;
   // VM -> the type name of the fault that ended its action.
   std::unordered_map<std::string, std::string> failedVms;
   std::string opId;
};

}  // namespace Execution
}  // namespace Vask
