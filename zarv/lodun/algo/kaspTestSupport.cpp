/*
 * Builds small balancing models in memory for tests and turns dumps and log captures into text
 * that can be compared. A test fills a World with hosts, pools and VMs, then calls Build, which
 * goes through Domain to create the domain and its service provider once and reuse them
 * afterwards. Model objects get their references from Ref, which looks types up in the type map,
 * so the type system is initialized by a global test environment before the first test runs.
 */
#include "zarv/lodun/algo/kaspTestSupport.h"

#include <gtest/gtest.h>

#include "zarv/lodun/algo/kaspLog.h"

namespace KaspTesting {
namespace {

class TypeSystemEnvironment : public ::testing::Environment {
public:
   void SetUp() override { Pektra::InitTypeSystem(); }
};

// Registration happens during static initialization, ahead of RUN_ALL_TESTS, which is when
// googletest calls SetUp. The framework takes ownership of the environment, so nothing here
// deletes it.
const auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new TypeSystemEnvironment());

}  // namespace

// The system removes a tmpfile when it is closed, so the destructor has no name to clean up.
DumpFile::DumpFile() : _file(tmpfile()) {}

DumpFile::DumpFile(const std::string &text) : DumpFile() {
   fwrite(text.data(), 1, text.size(), _file);
   Rewind();
}

DumpFile::~DumpFile() { fclose(_file); }

void DumpFile::Rewind() {
   // C requires a flush or a reposition between writing and reading the same stream; this also
   // pushes buffered output into the file before it is read back.
   fflush(_file);
   rewind(_file);
}

std::string DumpFile::Text() {
   Rewind();
   std::string text;
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, _file)) > 0) {
      // Appending by count keeps null bytes and a short last block intact: 5000 bytes arrive as
      // 4096, then 904, then 0 ends the loop.
      text.append(buffer, n);
   }
   Rewind();
   return text;
}

Brask::Ref<Pektra::MoRef> Ref(const char *typeName, const std::string &id) {
   Brask::Ref<Pektra::MoRef> out;
   // The type name is passed without its package: "HostSystem" is looked up as "tamsk.HostSystem".
   Pektra::MoRef::Get(out, Pektra::GetTypeMap()->GetType(std::string("tamsk.") + typeName), id);
   return out;
}

std::vector<std::string> KaspLogLines(const Brask::Service::LogCapture &capture) {
   std::vector<std::string> lines;
   for (const auto &record : capture.Records()) {
      if (record.logger == "kaspLogger") {
         lines.push_back(record.text);
      }
   }
   return lines;
}

Brask::Ref<KaspVm> ModelVm(uint64_t id, uint32_t state, uint64_t host, int32_t vcpus, int32_t memMb) {
   std::string name = "vm-" + std::to_string(id);
   auto vm = Brask::MakeRef<KaspVm>(id, Ref("VirtualMachine", name), name, nullptr, KaspResourceConfigSpec(), name,
                                    state, host);
   vm->_numVcpus = vcpus;
   vm->_memSizeMb = memMb;
   // A host with an id outside 1 to 3 is in none of these sets until the test adds it.
   vm->_compatibleHosts = {1, 2, 3};
   vm->_compatibleHostsNoHardRules = {1, 2, 3};
   vm->_preferredHosts = {1, 2, 3};
   return vm;
}

Brask::Ref<KaspHost> ModelHost(uint64_t id, uint32_t powerState) {
   std::string name = "host-" + std::to_string(id) + ".example";
   auto host = Brask::MakeRef<KaspHost>(Ref("HostSystem", "host-" + std::to_string(id)), id, name, 0x70000, powerState,
                                        8, 16, 2000, 16000, 32768, 16000, 32768, false, 1, true, false, 0, false);
   host->_hostPairB[0] = 256;
   host->_hostPairB[1] = 0;
   return host;
}

World::World()
    : options(Brask::MakeRef<KaspOptions>(std::string())),
      root(Brask::MakeRef<KaspGroup>(kKaspNoId, Ref("ResourcePool", "resgroup-root"), "root-pool", nullptr,
                                     KaspResourceConfigSpec())),
      stats(Brask::MakeRef<KaspDomainStats>()),
      module(Brask::MakeRef<KaspRebalanceModule>(nullptr)) {
   KaspInitLoggers();
   module->SetOptions(Brask::MakeRef<ClusterConfigInternal>(options));
}

World::~World() {
   if (module) {
      // The module was given a plain pointer from spi.GetPtr(). As spi is declared after module,
      // it is released first, so the pointer is cleared before that happens.
      module->spi = nullptr;
   }
}

Brask::Ref<KaspHost> World::AddHost(uint64_t id, uint32_t powerState) {
   auto host = ModelHost(id, powerState);
   hosts[id] = host;
   return host;
}

Brask::Ref<KaspVm> World::AddVm(uint64_t id, uint32_t state, uint64_t host, int32_t vcpus, int32_t memMb,
                                KaspGroup *parent) {
   auto vm = ModelVm(id, state, host, vcpus, memMb);
   KaspGroup *pool = parent ? parent : root.GetPtr();
   // The link is made in both directions here because ModelVm creates the VM without a parent;
   // AddPool hands its owner to the constructor and needs AddChild alone.
   vm->SetParent(pool);
   pool->AddChild(vm.GetPtr());
   vms[id] = vm;
   return vm;
}

Brask::Ref<KaspGroup> World::AddPool(uint64_t id, KaspGroup *parent, const KaspResourceConfigSpec &config) {
   KaspGroup *owner = parent ? parent : root.GetPtr();
   auto pool = Brask::MakeRef<KaspGroup>(id, Ref("ResourcePool", "resgroup-" + std::to_string(id)),
                                         "pool-" + std::to_string(id), owner, config);
   owner->AddChild(pool.GetPtr());
   pools[id] = pool;
   return pool;
}

KaspDomainConfig &World::Domain() {
   if (!domain) {
      // The root joins a local copy under kKaspNoId, so pools keeps just what AddPool made. Pools
      // added after the first call do not enter this map, so add them before calling Domain or
      // Build.
      std::map<uint64_t, Brask::Ref<KaspGroup>> groups = pools;
      groups[kKaspNoId] = root;
      domain = Brask::MakeRef<KaspDomainConfig>(600000000, hosts, vms, groups, 3, 3);
      domain->_rootGroup = root;
      spi = Brask::MakeRef<KaspSpi>(module, domain, stats);
      module->spi = spi.GetPtr();
   }
   return *domain;
}

Brask::Ref<KaspRebalanceAlgorithm> World::Build(bool initialize) {
   KaspDomainConfig &d = Domain();
   // Each call makes a new algorithm over the same domain and module. Passing false for initialize
   // lets a test adjust things before it runs Initialize itself.
   auto algo =
      Brask::MakeRef<KaspRebalanceAlgorithm>(module.GetPtr(), &d, Brask::MakeRef<ClusterConfigInternal>(options));
   if (initialize) {
      algo->Initialize(false);
   }
   return algo;
}

}  // namespace KaspTesting
