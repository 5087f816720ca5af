// The host-agent update loop against the host-management service double over loopback TLS: the
// first wait of a new filter over 1,000 VMs carried to a counting listener, and one VM change's trip
// from the service to it, each against a bare RetrieveServiceContent round trip on the same
// connection in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench/hostServiceBenchSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"

namespace {

using Brask::Ref;

constexpr int kVms = 1000;

// Every VM of the host's VM folder, with its power state.
Ref<Pektra::Core::FilterSpec> VmFilter() {
   Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
   traversal->name = std::string("vms");
   traversal->type = Pektra::TypeName(Pektra::GetType<Tamsk::Folder>()->GetName());
   traversal->path = Pektra::PropertyPath("childEntity");
   traversal->skip = false;
   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = HalCnx::GetVmFolder()->_GetMoRef();
   object->skip = true;
   object->GetSelectSet()->Append(traversal.GetPtr());
   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::VirtualMachine>()->GetName());
   property->GetPathSet()->Append(Pektra::PropertyPath("runtime.powerState"));
   Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(object.GetPtr());
   return filter;
}

// Counts the object updates it is given and wakes whoever waits for a count.
class CountingListener : public RavikHalPropertyListener, public Brask::ObjectImpl {
public:
   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _count += updates != nullptr ? updates->GetLength() : 0;
      _changed.notify_all();
   }
   void GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) override { out = VmFilter(); }
   bool WantsPartialUpdates() override { return true; }

   int64_t Count() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _count;
   }
   // False when the count was not reached within a minute.
   bool WaitFor(int64_t count) {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, std::chrono::seconds(60), [&] { return _count >= count; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int64_t _count = 0;
};

// The double with 1,000 VMs, the agent logged in to it and its update loop running (with only the
// task publisher's filter), made once.
class Host {
public:
   static Host *Get() {
      static Host *host = [] {
         auto *made = new Host();
         return made->Start() ? made : nullptr;
      }();
      return host;
   }

   std::string Command(const std::string &line) { return _service.Command(line); }

private:
   bool Start() {
      if (!_service.Start()) {
         return false;
      }
      for (int i = 0; i < kVms; ++i) {
         Command("vm add vm-" + std::to_string(i));
      }
      return _service.Connect();
   }

   RavikBench::BenchHostService _service;
};

void RetrieveServiceContent() {
   Ref<Tamsk::ServiceInstanceContent> content;
   HalCnx::GetServiceInstance()->RetrieveServiceContent(content);
   benchmark::DoNotOptimize(content.GetPtr());
}

// A new filter over the 1,000 VMs: created, its first wait's 1,000 entering VMs carried through the
// loop to the listener, destroyed again.
void BM_FirstWaitOf1000Vms(benchmark::State &state) {
   if (Host::Get() == nullptr) {
      state.SkipWithError("the service double did not start");
      return;
   }
   for (auto _ : state) {
      Ref<CountingListener> listener(new CountingListener());
      HalCnx::RegisterListener(listener.GetPtr());
      if (!listener->WaitFor(kVms)) {
         state.SkipWithError("the full state did not arrive");
         break;
      }
      state.PauseTiming();
      HalCnx::UnregisterListener(listener.GetPtr());
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * kVms);
}
BENCHMARK(BM_FirstWaitOf1000Vms)->Unit(benchmark::kMillisecond)->UseRealTime();

// One VM's power change, from the service's change to the listener's count.
void BM_OneChangeTrip(benchmark::State &state) {
   Host *host = Host::Get();
   if (host == nullptr) {
      state.SkipWithError("the service double did not start");
      return;
   }
   Ref<CountingListener> listener(new CountingListener());
   HalCnx::RegisterListener(listener.GetPtr());
   if (!listener->WaitFor(kVms)) {
      state.SkipWithError("the full state did not arrive");
   }
   bool on = false;
   for (auto _ : state) {
      const int64_t seen = listener->Count();
      on = !on;
      host->Command(std::string("vm power vm-7 ") + (on ? "on" : "off"));
      if (!listener->WaitFor(seen + 1)) {
         state.SkipWithError("the change did not arrive");
         break;
      }
   }
   HalCnx::UnregisterListener(listener.GetPtr());
}
BENCHMARK(BM_OneChangeTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: one call's round trip on the same connection.
void BM_RetrieveServiceContentRoundTrip(benchmark::State &state) {
   if (Host::Get() == nullptr) {
      state.SkipWithError("the service double did not start");
      return;
   }
   for (auto _ : state) {
      RetrieveServiceContent();
   }
}
BENCHMARK(BM_RetrieveServiceContentRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
