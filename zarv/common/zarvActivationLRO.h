#pragma once

// One SOAP call run as a long-running operation: finds the served object, checks that the method
// belongs to its type, performs the call and hands the outcome to the activation's response
// target (the activation responder). Its statistics scope names the called method, so that the
// time and errors of calls are counted per method.

#include <cstdint>
#include <exception>
#include <string>

#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvLro.h"

class ZarvActivationLRO : public ZarvLRO {
public:
   // activationText is the method's qualified name. With resultSent the caller has already been
   // answered (a task method, with its task's reference); with task the operation has a task.
   ZarvActivationLRO(const std::string &name, const std::string &activationText, const std::string &description,
                     const std::string &opId, LroQueueKind queueKind, Pektra::Activation *activation, bool resultSent,
                     bool task);

   // "ActivationStats", then "Task" for task methods, then "Actv='<description>'".
   void PushStatsScope() override;
   std::string GetStatsName() override { return "ActivationStats"; }
   // The activation text when there is one.
   std::string GetDescription() override;

   // Runs the call on the thread of the operation's queue; every outcome goes to the response
   // target. Failures before the call (lookup, type check) leave to the operation machinery.
   void InvokeActivation();
   void FinishActivation(Pektra::ActivationResponse *response, Pektra::Any *result);
   // Answers with the fault (or, when the caller has its task already, counts the error) and
   // fails the operation with it.
   void HandleFault(Pektra::Activation *activation, const Pektra::MethodFault &fault,
                    const Brask::System::Backtrace *backtrace);
   // Turns what the call threw into the fault the caller receives.
   void HandleException(Pektra::Activation *activation, std::exception_ptr error);

   bool IsResultSent() const { return _resultSent; }
   bool HasTask() const { return _hasTask; }

private:
   const std::string _activationText;
   bool _resultSent;
   bool _hasTask;
};
