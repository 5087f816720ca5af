#pragma once

// What the agent needs of the host's cluster file system beyond plain file I/O: the host's
// identity in it, a check that this host still holds the lock of an open file, and the hosts
// active on a volume with their heartbeat counters. The identity and host-list calls come from the
// hypervisor's user-space library, loaded by name once the host-management service is connected;
// on the host simulator nothing is loaded and the active hosts are read from the volume itself.
// The state is process-wide and written once, before the loaded flag is published.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"

namespace Vask {
namespace Cluster {

class ClusterManagerServices;

class DunmarUtils : public Brask::ObjectImpl {
public:
   static constexpr const char *kLibraryPath = "/lib64/libskarnuser.so";
   // MAC text -> heartbeat counter.
   using CounterMap = std::map<std::string, uint64_t>;

   struct HostUUID {
      uint8_t bytes[16];
   };

   // Makes the process-wide instance, replacing an earlier one.
   static void Init();
   static Brask::Ref<DunmarUtils> Get();

   // Loads the library and resolves its six functions; nothing once loaded. On the simulator only
   // the loaded flag is set. A failure leaves it unloaded, for the next connection to try again.
   static void LoadLibrary(ClusterManagerServices &services, const std::string &path = kLibraryPath,
                           bool simulator = false);
   static bool IsLoaded();

   // 2 (ENOENT) while not loaded or the function is missing.
   static int GetHostUUID(HostUUID &uuid);
   static int GetMacAddr(const HostUUID &uuid, std::string &mac);
   static void DumpHostUUID(const HostUUID &uuid, std::ostream &out, const std::string &prefix);
   // Proves by I/O (rewriting the first byte) that this host still holds the file's lock.
   static int VerifyFileLock(ClusterFileIO::File &file, bool byIo);
   // The same proof without the loaded-flag gate: it is plain I/O on the open file, which the
   // host's file system fails once the lock is lost, and needs nothing of the library.
   static int ProveFileLockByIo(ClusterFileIO::File &file);
   // changed receives the known hosts whose counter moved.
   static int ActiveHostIter(const std::string &datastorePath, const std::string &devicePath,
                             const CounterMap &knownHosts, CounterMap &changed);

   // The direct read of a volume's heartbeat region from its device.
   static int ReadHeartbeatRegion(const std::string &devicePath, const CounterMap &knownHosts, CounterMap &changed);
   // The slots of a region image: every slot in use whose MAC text is known, kept per MAC by the
   // larger first time field, then the larger counter; changed as ActiveHostIter gives it.
   static void ScanRegion(const uint8_t *region, size_t length, const CounterMap &knownHosts, CounterMap &changed);

   // "0a:1b:2c:3d:4e:5f" of six bytes.
   static std::string MacText(const uint8_t *mac);

   // For tests: closes the library and clears the loaded flag.
   static void UnloadForTest();
};

}  // namespace Cluster
}  // namespace Vask
