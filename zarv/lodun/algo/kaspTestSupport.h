#pragma once

// Helpers of the balancing library's tests: dump text in and out of temporary files, and model
// references of the test package's types.

#include <cstdio>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace KaspTesting {

// An unnamed temporary file, closed with the object.
class DumpFile {
public:
   DumpFile();
   explicit DumpFile(const std::string &text);  // holding text, positioned at its start
   ~DumpFile();
   DumpFile(const DumpFile &) = delete;
   DumpFile &operator=(const DumpFile &) = delete;

   FILE *Get() const { return _file; }
   void Rewind();
   std::string Text();  // the whole content; leaves the position at the start

private:
   FILE *_file;
};

// What writer writes, as text.
template <class Writer>
std::string DumpText(const Writer &writer) {
   DumpFile file;
   writer(file.Get());
   return file.Text();
}

Brask::Ref<Pektra::MoRef> Ref(const char *typeName, const std::string &id);

// The texts "kaspLogger" wrote into the capture, in order.
std::vector<std::string> KaspLogLines(const Brask::Service::LogCapture &capture);

// A model VM "vm-<id>" compatible with hosts 1, 2 and 3, which are also its preferred hosts (as the
// placement engine builds VMs without soft rules).
Brask::Ref<KaspVm> ModelVm(uint64_t id, uint32_t state, uint64_t host, int32_t vcpus = 1, int32_t memMb = 1024);

// A model host "host-<id>.example": 8 cores of 2000 MHz, 16 logical CPUs, 16000 MHz and 32768 MB,
// a vCPU limit of 256 and no VM limit.
Brask::Ref<KaspHost> ModelHost(uint64_t id, uint32_t powerState = 1);

// A domain built in code with its module, service provider and statistics, from which algorithms
// are made.
struct World {
   World();
   ~World();

   Brask::Ref<KaspHost> AddHost(uint64_t id, uint32_t powerState = 1);
   // Under parent, or under the root pool.
   Brask::Ref<KaspVm> AddVm(uint64_t id, uint32_t state, uint64_t host, int32_t vcpus = 1, int32_t memMb = 1024,
                            KaspGroup *parent = nullptr);
   Brask::Ref<KaspGroup> AddPool(uint64_t id, KaspGroup *parent, const KaspResourceConfigSpec &config);
   // Makes the domain on first use; runs Initialize when asked.
   Brask::Ref<KaspRebalanceAlgorithm> Build(bool initialize = true);
   KaspDomainConfig &Domain();

   Brask::Ref<KaspOptions> options;
   Brask::Ref<KaspGroup> root;
   std::map<uint64_t, Brask::Ref<KaspHost>> hosts;
   std::map<uint64_t, Brask::Ref<KaspVm>> vms;
   std::map<uint64_t, Brask::Ref<KaspGroup>> pools;
   Brask::Ref<KaspDomainConfig> domain;
   Brask::Ref<KaspDomainStats> stats;
   Brask::Ref<KaspRebalanceModule> module;
   Brask::Ref<KaspSpi> spi;
};

}  // namespace KaspTesting
