#pragma once

// The on-disk lease a host holds on a running VM's files: one small file in the VM's directory on
// its datastore naming the owner and when the owner last renewed it. Hosts that share the datastore
// see each other's leases; a lease not renewed for its lease time is free to take, which is how a
// dead or frozen host's VMs can be powered on elsewhere without ever running twice.

#include <cstdint>
#include <string>

namespace Testing {
namespace HostService {

class VmLease {
public:
   enum class State {
      kNone,  // no lease file
      kOurs,  // written by this owner
      kOthersLive,  // another owner, renewed within the lease time
      kOthersExpired,  // another owner, not renewed for the lease time
      kUnreadable,  // the directory or file cannot be read (a lost datastore)
   };
   struct Holder {
      State state = State::kNone;
      std::string owner;
      // Wall-clock microseconds of the time seam.
      int64_t renewedMicros = 0;
   };

   // The file's name in the VM's directory.
   static constexpr const char *kFileName = "lease";

   VmLease(std::string owner, int64_t leaseMicros) : _owner(std::move(owner)), _leaseMicros(leaseMicros) {}

   const std::string &Owner() const { return _owner; }
   int64_t LeaseMicros() const { return _leaseMicros; }

   Holder Read(const std::string &directory) const;
   // Stamps the lease as ours now; false when it cannot be written, or when another owner's lease
   // replaced it between the write and the read-back.
   bool Write(const std::string &directory) const;
   // Removes the lease when it is ours; another owner's is left alone.
   void Release(const std::string &directory) const;

private:
   std::string _owner;
   int64_t _leaseMicros;
};

}  // namespace HostService
}  // namespace Testing
