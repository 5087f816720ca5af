#pragma once

// For tests of the agent's SOAP layer: served objects of the test package, a response that records
// what a call answered, workers for queued operations, and a plain HTTP client for real sockets.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "servedtest/servedtestTypes.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvActivationLRO.h"
#include "zarv/common/zarvMoBase.h"

namespace ZarvTesting {

// configure answers a + 1 and keeps the operation id it ran under; a of 15 throws the fault
// Refused, 16 a type mismatch, 17 a framework exception, 18 a std::exception, 19 MethodNotFound.
// restart records its run.
class ServedConsole : public Servedtest::Console, public ZarvMoBase {
public:
   explicit ServedConsole(const std::string &id = "console-1") : ZarvMoBase(id) {}
   void GetMotd(std::string &result) override { result = "hello from host-17.example"; }
   void Configure(int32_t a, const Pektra::Optional<std::string> &newPassword,
                  const Pektra::Optional<std::string> &token, Pektra::Optional<int32_t> &result) override;
   void Reveal(std::string &result) override { result = "s3cr3t"; }
   void Restart(Brask::Ref<Pektra::MoRef> &result) override;

   std::string LastOpId();

   std::atomic<int> calls{0};
   std::atomic<int> restarts{0};
   // Thrown by restart when set.
   std::function<void()> restartFails;

private:
   std::mutex _mutex;
   std::string _lastOpId;
};

class ServedOther : public Servedtest::Other, public ZarvMoBase {
public:
   explicit ServedOther(const std::string &id = "other-1") : ZarvMoBase(id) {}
   void Ping() override { ++pings; }
   std::atomic<int> pings{0};
};

// Records the outcome it receives.
class RecordingResponse : public Pektra::ActivationResponse, public Brask::ObjectImpl {
public:
   void SetResult(const Pektra::Any *result) override;
   void SetFault(const Pektra::MethodFault *fault) override;
   int Answers();
   Brask::Ref<Pektra::Any> Result();
   Brask::Ref<Pektra::MethodFault> Fault();
   // Waits up to a generous deadline for the first answer.
   bool WaitForAnswer();

private:
   std::mutex _mutex;
   int _answers = 0;
   Brask::Ref<Pektra::Any> _result;
   Brask::Ref<Pektra::MethodFault> _fault;
};

// Workers for queued operations (up to eight threads) with the tests' task manager unless one is
// installed already, for one scope; at its end it waits for the workers to go and forgets the
// queues. The tests' task manager is never destroyed: a tracked task's time-out that fires after
// the scope still takes its list lock.
class LroWorkers {
public:
   LroWorkers();
   ~LroWorkers();
   LroWorkers(const LroWorkers &) = delete;
   LroWorkers &operator=(const LroWorkers &) = delete;

private:
   class Manager : public ZarvTaskManager {
   public:
      Manager() : lock(new ZarvMutex("TaskManager", 1)) {}
      ZarvMutex &GetListLock() override { return *lock; }
      Brask::Ref<ZarvMutex> lock;
   };
   static Manager &TestManager();
   bool _ownManager;
};

// An activation of the method (by name) on the reference, answering to the response.
Brask::Ref<Pektra::Activation> MakeActivation(Pektra::MoRef *ref, const Pektra::ManagedObjectType *type,
                                              const std::string &method, const Pektra::MethodArgs &args,
                                              Pektra::ActivationResponse *response, Brask::Session *session = nullptr);

// A TCP port on the loopback host that nothing listens on at the moment of the call.
int FreeLoopbackPort();

// A loop-back port that a socket of the test listens on for the scope; port is -1 when that failed.
class TakenLoopbackPort {
public:
   TakenLoopbackPort();
   ~TakenLoopbackPort();
   TakenLoopbackPort(const TakenLoopbackPort &) = delete;
   TakenLoopbackPort &operator=(const TakenLoopbackPort &) = delete;
   int port = -1;

private:
   int _fd;
};

// Starts the layer's plain SOAP adapter on a free loop-back port, serving the named API version,
// and returns the port; StopServing stops every adapter again.
int ServeVersionOnFreePort(const std::string &version);
void StopServing();

// One HTTP request over a fresh loopback connection; the whole reply (head and body), empty when
// the connection fails.
std::string HttpExchange(int port, const std::string &request);
// A SOAP POST of the body (inside an envelope) with the action.
std::string SoapPost(int port, const std::string &body, const std::string &action);

}  // namespace ZarvTesting
