#pragma once

// The on-disk lease a host holds on a running VM's files: one small file in the VM's directory on
// its datastore naming the owner and a count of its renewals. Hosts that share the datastore see
// each other's leases. Two hosts' clocks are never compared: a taker judges a lease by its own
// monotonic time since it last saw the record change, so a lease not renewed for its lease time,
// as the taker saw it, is free to take, which is how a dead or frozen host's VMs can be powered on
// elsewhere without ever running twice, whatever either host's clock says.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Testing {
namespace HostService {

class VmLease {
public:
   enum class State {
      kNone,  // no lease file
      kOurs,  // written by this owner
      kOthersLive,  // another owner, changed within the lease time as this owner saw it
      kOthersExpired,  // another owner, seen unchanged for the lease time
      kUnreadable,  // the directory or file cannot be read (a lost datastore)
   };
   struct Holder {
      State state = State::kNone;
      std::string owner;
      // The owner's count of its writes: every renewal changes it.
      uint64_t renewals = 0;
      // On the monotonic clock of the time seam: when this owner last saw the record change (its
      // first sight counts as a change).
      int64_t changedMicros = 0;
      // Whether this owner has seen the record's owner renew it since it first saw that owner there.
      bool sawChange = false;
   };

   // The file's name in the VM's directory.
   static constexpr const char *kFileName = "lease";

   VmLease(std::string owner, int64_t leaseMicros)
       : _owner(std::move(owner)), _leaseMicros(leaseMicros), _shared(std::make_shared<Shared>()) {}

   const std::string &Owner() const { return _owner; }
   int64_t LeaseMicros() const { return _leaseMicros; }

   // Reads the lease and notes what this owner saw of it; copies of this lease share the notes.
   Holder Read(const std::string &directory) const;
   // Writes the lease as ours with a new renewal count; false when it cannot be written, or when
   // another owner's lease replaced it between the write and the read-back.
   bool Write(const std::string &directory) const;
   // Removes the lease when it is ours; another owner's is left alone.
   void Release(const std::string &directory) const;
   // Reads every lease of the VM directories below a datastore's, as a host's file system watches
   // the other hosts' locks all along: a power-on after a host died then judges that host's lease
   // from its last renewal seen, not from the power-on's own first look.
   void Watch(const std::string &datastoreDirectory) const;
   // How many datastore looks Watch has ended, by any copy of this lease.
   uint64_t Watched() const {
      std::lock_guard<std::mutex> hold(_shared->mutex);
      return _shared->watched;
   }

private:
   struct Seen {
      std::string owner;
      uint64_t renewals = 0;
      int64_t changedMicros = 0;
      bool sawChange = false;
   };
   struct Shared {
      std::mutex mutex;
      // VM directory -> the other owner's record as last seen there.
      std::map<std::string, Seen> seen;
      uint64_t renewals = 0;
      uint64_t watched = 0;
   };

   std::string _owner;
   int64_t _leaseMicros;
   std::shared_ptr<Shared> _shared;
};

}  // namespace HostService
}  // namespace Testing
