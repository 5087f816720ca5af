#include "testing/hostService/vmLease.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tamsk/lib/brask/system/clock.h"

namespace Testing {
namespace HostService {

VmLease::Holder VmLease::Read(const std::string &directory) const {
   Holder holder;
   const std::string path = directory + "/" + kFileName;
   std::ifstream in(path);
   if (!in) {
      // A missing file is a free VM; a directory that cannot be reached says nothing about the lease.
      const bool missing = ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
      holder.state = missing && ::access(directory.c_str(), F_OK) == 0 ? State::kNone : State::kUnreadable;
      return holder;
   }
   std::string key;
   while (in >> key) {
      if (key == "owner") {
         in >> holder.owner;
      } else if (key == "renewed") {
         in >> holder.renewedMicros;
      } else {
         in.ignore(1 << 20, '\n');
      }
   }
   if (holder.owner.empty()) {
      // Half written by a host that died in the middle: nobody renews it.
      holder.state = State::kOthersExpired;
   } else if (holder.owner == _owner) {
      holder.state = State::kOurs;
   } else {
      const int64_t age = Brask::System::GetClock().WallMicros() - holder.renewedMicros;
      holder.state = age < _leaseMicros ? State::kOthersLive : State::kOthersExpired;
   }
   return holder;
}

bool VmLease::Write(const std::string &directory) const {
   const std::string path = directory + "/" + kFileName;
   // A temporary name of this owner's own, then one rename: readers see the old lease or the new one.
   const std::string temp = path + "." + _owner + ".tmp";
   {
      std::ofstream out(temp, std::ios::trunc);
      out << "owner " << _owner << "\nrenewed " << Brask::System::GetClock().WallMicros() << "\n";
      if (!out.flush()) {
         ::unlink(temp.c_str());
         return false;
      }
   }
   if (std::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
   }
   return Read(directory).state == State::kOurs;
}

void VmLease::Release(const std::string &directory) const {
   if (Read(directory).state == State::kOurs) {
      ::unlink((directory + "/" + kFileName).c_str());
   }
}

}  // namespace HostService
}  // namespace Testing
