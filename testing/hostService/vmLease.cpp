#include "testing/hostService/vmLease.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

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
      if (holder.state == State::kNone) {
         std::lock_guard<std::mutex> hold(_shared->mutex);
         _shared->seen.erase(directory);
      }
      return holder;
   }
   std::string key;
   while (in >> key) {
      if (key == "owner") {
         in >> holder.owner;
      } else if (key == "renewals") {
         in >> holder.renewals;
      } else {
         in.ignore(1 << 20, '\n');
      }
   }
   if (holder.owner.empty()) {
      // Half written by a host that died in the middle: nobody renews it.
      holder.state = State::kOthersExpired;
      return holder;
   }
   if (holder.owner == _owner) {
      holder.state = State::kOurs;
      std::lock_guard<std::mutex> hold(_shared->mutex);
      _shared->seen.erase(directory);
      return holder;
   }
   const int64_t now = Brask::System::GetClock().MonotonicMicros();
   std::lock_guard<std::mutex> hold(_shared->mutex);
   auto found = _shared->seen.find(directory);
   if (found == _shared->seen.end()) {
      found = _shared->seen.emplace(directory, Seen{holder.owner, holder.renewals, now, false}).first;
   } else if (found->second.owner != holder.owner) {
      // A new holder's first write tells nothing yet of whether it goes on renewing.
      found->second = Seen{holder.owner, holder.renewals, now, false};
   } else if (found->second.renewals != holder.renewals) {
      found->second = Seen{holder.owner, holder.renewals, now, true};
   }
   holder.changedMicros = found->second.changedMicros;
   holder.sawChange = found->second.sawChange;
   holder.state = now - holder.changedMicros < _leaseMicros ? State::kOthersLive : State::kOthersExpired;
   return holder;
}

bool VmLease::Write(const std::string &directory) const {
   const std::string path = directory + "/" + kFileName;
   // A temporary name of this owner's own, then one rename: readers see the old lease or the new one.
   const std::string temp = path + "." + _owner + ".tmp";
   uint64_t renewals = 0;
   {
      std::lock_guard<std::mutex> hold(_shared->mutex);
      renewals = ++_shared->renewals;
   }
   {
      std::ofstream out(temp, std::ios::trunc);
      out << "owner " << _owner << "\nrenewals " << renewals << "\n";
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

void VmLease::Watch(const std::string &datastoreDirectory) const {
   std::vector<std::string> directories;
   if (DIR *listing = ::opendir(datastoreDirectory.c_str())) {
      while (struct dirent *entry = ::readdir(listing)) {
         const std::string name = entry->d_name;
         if (name != "." && name != "..") {
            directories.push_back(datastoreDirectory + "/" + name);
         }
      }
      ::closedir(listing);
   }
   for (const std::string &directory : directories) {
      if (::access((directory + "/" + kFileName).c_str(), F_OK) == 0) {
         Read(directory);
      }
   }
   std::lock_guard<std::mutex> hold(_shared->mutex);
   ++_shared->watched;
}

}  // namespace HostService
}  // namespace Testing
