#pragma once

// The storage of the replicated kinds: a local file per kind in the agent's configuration
// directory, or the host configuration store when its link is enabled. Stores are asynchronous and
// coalesced: a newer store of a kind replaces the pending one, whose completion then never runs, and
// one worker on the cluster manager's I/O queues writes them one after the other. The fetch of newer
// versions from other agents fills the handlers and fetch slots kept here.

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"

class MsgConnection;
class ZarvSummedLines;

namespace MsgLib {
class Msg;
}

namespace Vask {
class KelmarkLink;
}

namespace Vask {
namespace Cluster {

class ClusterElection;
class ClusterManagerServices;
class DatagramTrust;
class ClusterMaster;
class RAVIKData;

class ClusterPersistence : public Brask::ObjectImpl, public IOError {
public:
   enum PersistenceType : uint32_t {
      kHostList = 0,
      kClusterConfig = 1,
      kVmMetadata = 2,
      kKvStore = 3,
   };
   static constexpr uint32_t kKindCount = 4;

   // (kind, version, result): 0, else an errno (local file) or 1 (configuration store).
   using StoreCallback = std::function<void(uint32_t kind, int64_t version, int32_t ioError)>;
   // A version received from a peer, with its bytes still inside the received message.
   using DataHandler = std::function<void(uint32_t kind, int64_t version, const uint8_t *data, uint32_t length,
                                          bool compressed, uint32_t uncompressedLength)>;
   // The provider's answer: (kind, requested version, its version, its blob or none, request).
   using FetchReply = std::function<void(uint32_t kind, int64_t requested, int64_t version,
                                         const Brask::Ref<RAVIKData> &data, MsgLib::Msg *request)>;
   using DataProvider =
      std::function<void(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request)>;

   class StoreInfo : public Brask::ObjectImpl {
   public:
      StoreInfo(uint32_t type, const std::string &name, int64_t version, const Brask::Ref<RAVIKData> &data,
                const StoreCallback &completion);
      ~StoreInfo() override;
      uint32_t type;
      std::string name;
      int64_t version;
      Brask::Ref<RAVIKData> data;
      StoreCallback completion;
   };

   // One fetch from a peer; without a connection it goes over the master's. The connection is
   // the peer's fetch link's, which outlives the fetch.
   class FetchInfo : public Brask::ObjectImpl {
   public:
      FetchInfo(uint32_t type, int64_t version, uint64_t startTime, const Brask::Ref<MsgConnection> &connection,
                const std::string &ipAddr, const std::string &hostId);
      ~FetchInfo() override;
      uint32_t type;
      // The version asked for: one past the local one, so that the answer brings whatever newer
      // the peer holds, whichever version an announcement named.
      int64_t version;
      uint64_t startTime;
      Brask::Ref<MsgConnection> connection;
      std::string ipAddr;
      std::string hostId;
   };

   // The one connection to a peer that its fetches of every kind share. It stays open while the
   // peer answers, so that announcements (which anyone may send in a member's name) spend no new
   // connection, and goes when the peer closes it or has been silent for two fetch time-outs.
   class FetchLink : public Brask::ObjectImpl {
   public:
      FetchLink(const std::string &hostId, const Brask::Ref<Brask::ObjectImpl> &owner);
      ~FetchLink() override;
      const std::string hostId;
      // The persistence's cell (FetchOwner in the source), through which the connection's
      // callbacks reach it for as long as it lives.
      const Brask::Ref<Brask::ObjectImpl> owner;
      // Guarded by the persistence's lock.
      Brask::Ref<MsgConnection> connection;
      // The cluster port it went to.
      uint32_t port = 0;
      bool connected = false;
      bool reading = false;
      // A reply of the peer's agent came on it: only that proves the port (any TLS service of the
      // host completes the handshake with the host's certificate).
      bool answered = false;
   };

   // owner runs the store worker on its I/O queues and outlives this object. directory ends with
   // "/"; empty means the agent's configuration directory. link may be null (no store).
   explicit ClusterPersistence(ClusterManagerServices *owner, const std::string &directory = std::string(),
                               Vask::KelmarkLink *link = nullptr);
   ~ClusterPersistence() override;

   // "hostlist", "cluster-config", "vm-metadata", "kv-store"; empty, with an error line, for another.
   static std::string TypeToString(uint32_t kind);

   // Takes message types 5 and 6 and reads the fetch time-out ("ravik.fetchPersistentDataTimeout").
   void Init();
   // From now on the election's announcements of higher versions start fetches.
   void Start(ClusterElection *election);
   void SetHandlers(uint32_t kind, const DataHandler &handler, const DataProvider &provider);

   // The fetch of a newer version from the peer that announced it: over the master's connection
   // when that peer is this slave's master, else over that peer's fetch link, at the port the
   // datagrams' trust gives for the peer (tcpPort, the one the announcement named, without one).
   // A peer is asked for a kind once a fetch time-out at most, and for the version after have
   // (the local one), so that its answer brings the newest it holds whatever was announced in its
   // name; have kAskAnnounced asks for the version announced.
   static constexpr int64_t kAskAnnounced = INT64_MIN;
   void VersionChange(uint32_t kind, int64_t version, const std::string &hostId, const std::string &address,
                      uint32_t tcpPort, int64_t have = kAskAnnounced);
   // The listener of types 5 (a peer's request, answered from the local copy) and 6 (a reply).
   void ReadComplete(MsgConnection *connection, MsgLib::Msg *msg);
   void FetchConnected(MsgConnection *connection, bool connected);
   void FetchConnectionClosed(MsgConnection *connection);
   // The 40 + n byte reply; data may be null (no data of that version).
   static void BuildFetchReply(uint32_t kind, int64_t requested, int64_t version, const RAVIKData *data,
                               Brask::Ref<MsgLib::Msg> &out);
   // The 24 byte request.
   static Brask::Ref<MsgLib::Msg> BuildFetchRequest(uint32_t kind, int64_t version);
   // A pending fetch of a kind (from that host, or from any when hostId is empty), for the dump and
   // tests; null when none.
   Brask::Ref<FetchInfo> GetPendingFetch(uint32_t kind, const std::string &hostId = std::string());
   // How many fetch links are open or opening, for tests.
   size_t GetFetchLinkCount();
   // Where each host is connected to: the election's, once started.
   Brask::Ref<DatagramTrust> GetDatagramTrust();
   virtual void StoreDataAsync(uint32_t kind, const std::string &name, int64_t version,
                               const Brask::Ref<RAVIKData> &data, const StoreCallback &done);
   // The local file of one kind; ok false with ioError 0 when there is none.
   virtual void ReadData(const std::string &name, bool compressed, bool &ok, uint32_t &ioError,
                         Brask::Ref<RAVIKData> &data);
   // One kind from the host configuration store.
   virtual void ReadFromKelmark(uint32_t kind, bool compressed, bool &ok, Brask::Ref<RAVIKData> &data);
   void Dump(std::ostream &out, const std::string &prefix);

   // The stored form: a compressed kind is its uncompressed length (u32, little-endian) and the zlib
   // stream; an uncompressed one is its bytes alone.
   static std::string ToStoredForm(const RAVIKData &data);

private:
   std::string PathOf(const std::string &name) const;
   // Under _lock. Without a master, over the link.
   void SendFetchRequest(const Brask::Ref<FetchInfo> &fetch, ClusterMaster *master, FetchLink *link);
   // Under _lock: the fetch's slot is emptied. A fetch that ends unanswered says nothing of the
   // peer (an announcement in its name, which anyone may send, started it), so nobody is marked.
   void RemoveFetch(const Brask::Ref<FetchInfo> &fetch);
   // Under _lock: the link whose connection it is, or null.
   Brask::Ref<FetchLink> LinkOf(MsgConnection *connection);
   // Under _lock: the link goes, with the fetches that wait on it, and its connection is closed.
   void DropLink(const Brask::Ref<FetchLink> &link);
   void ServeFetch(MsgConnection *connection, MsgLib::Msg *msg);
   void TakeFetchReply(MsgConnection *connection, MsgLib::Msg *msg);
   void StoreDataWorker();
   int WriteLocal(const StoreInfo &store);
   int WriteKelmark(const StoreInfo &store);

   ClusterManagerServices *_owner;
   const std::string _directory;
   Vask::KelmarkLink *_link;

   Brask::Ref<ZarvMutex> _lock;
   // Guarded by _lock.
   bool _storeDataThreadRunning = false;
   DataHandler _dataHandler[kKindCount];
   DataProvider _dataProvider[kKindCount];
   // By host id: a peer that never answers holds only its own fetch of a kind, never another's.
   std::map<std::string, Brask::Ref<FetchInfo>> _pendingFetch[kKindCount];
   // By host id; only hosts of the host list are fetched from.
   std::map<std::string, Brask::Ref<FetchLink>> _links;
   // The election's, once started: which port a peer is fetched from, and when it may be asked.
   Brask::Ref<DatagramTrust> _trust;
   Brask::Ref<Brask::ObjectImpl> _fetchOwner;
   // The fetches an announcement starts are summed up: anyone may announce in a member's name.
   Brask::Ref<ZarvSummedLines> _fetchLines;
   Brask::Ref<StoreInfo> _pendingStore[kKindCount];
   uint32_t _storeCount = 0;
   uint32_t _fetchTimeoutSecs = 2;
};

}  // namespace Cluster
}  // namespace Vask
