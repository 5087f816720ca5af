#pragma once

// The storage of the replicated kinds, in local files of the agent's configuration directory or in
// the host configuration store. The fetch messages between agents and the store worker come with
// the persistence code; until then a store is written at once on the caller's thread.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class KelmarkLink;
}

namespace Vask {
namespace Cluster {

class RAVIKData;

class ClusterPersistence : public Brask::ObjectImpl {
public:
   enum PersistenceType : uint32_t {
      kHostList = 0,
      kClusterConfig = 1,
      kVmMetadata = 2,
      kKvStore = 3,
   };
   // (kind, version, ioError): 0 on success.
   using StoreCallback = std::function<void(uint32_t kind, int64_t version, int32_t ioError)>;

   // directory ends with "/"; link may be null (no store).
   ClusterPersistence(const std::string &directory, Vask::KelmarkLink *link);
   ~ClusterPersistence() override;

   // "hostlist", "cluster-config", "vm-metadata", "kv-store"; empty for another kind.
   static std::string TypeToString(uint32_t kind);

   virtual void StoreDataAsync(uint32_t kind, const std::string &name, int64_t version,
                               const Brask::Ref<RAVIKData> &data, const StoreCallback &done);
   // The local file of one kind; ok false with ioError 0 when there is none.
   virtual void ReadData(const std::string &name, bool compressed, bool &ok, uint32_t &ioError,
                         Brask::Ref<RAVIKData> &data);
   // One kind from the host configuration store.
   virtual void ReadFromKelmark(uint32_t kind, bool compressed, bool &ok, Brask::Ref<RAVIKData> &data);

   // The stored form: a compressed kind is its uncompressed length (u32, little-endian) and the zlib
   // stream; an uncompressed one is its bytes alone. Null when the bytes are too short.
   static Brask::Ref<RAVIKData> FromStoredForm(const uint8_t *bytes, uint32_t length, bool compressed);
   static std::string ToStoredForm(const RAVIKData &data);

private:
   std::string _directory;
   Vask::KelmarkLink *_link;
};

}  // namespace Cluster
}  // namespace Vask
