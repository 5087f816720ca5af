#include "tamsk/lib/brask/asio/streamEnvironment.h"

#include <atomic>

namespace Brask {
namespace System {
namespace {

std::atomic<StreamEnvironment *> gEnvironment{nullptr};

StreamEnvironment *InstalledEnvironment() { return gEnvironment.load(); }

std::atomic<StreamEnvironmentLookup> gLookup{&InstalledEnvironment};

}  // namespace

IoCompletion StreamEnvironment::BindIoHandler(WorkQueue *queue, const IoCompletion &f) {
   Ref<WorkQueue> target(queue);
   return [target, f](const boost::system::error_code &error, size_t count) {
      target->Enqueue([f, error, count] { f(error, count); });
   };
}

WaitCompletion StreamEnvironment::BindWaitHandler(WorkQueue *queue, const WaitCompletion &f) {
   Ref<WorkQueue> target(queue);
   return [target, f](const boost::system::error_code &error) { target->Enqueue([f, error] { f(error); }); };
}

StreamEnvironment &GetStreamEnvironment() {
   StreamEnvironment *environment = gLookup.load()();
   if (environment == nullptr) {
      throw WrongThreadException("Wrong Thread");
   }
   return *environment;
}

void SetStreamEnvironmentLookup(StreamEnvironmentLookup lookup) {
   gLookup.store(lookup ? lookup : &InstalledEnvironment);
}

void SetStreamEnvironment(StreamEnvironment *environment) { gEnvironment.store(environment); }

}  // namespace System
}  // namespace Brask
