#include "platform/hostfs/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Rule {
   unsigned calls;
   int error;
   int count;  // < 0: until cleared
   int skip;  // matching calls that pass before the first failure
};

// An exclusive open's lease: the record beside the file names the holder by token; while it does,
// the descriptor's lock stands. An empty token is a lock whose record could not be written: it
// holds by the file lock alone and never lapses.
struct Lease {
   std::string recordPath;
   std::string token;
   std::string registryEntry;
   bool lost = false;
};

struct Tables {
   std::mutex lock;
   std::map<int, std::shared_ptr<Lease>> leases;  // exclusive descriptors
   std::string testHost;
   std::string testRegistry;
   bool testHostSet = false;
   std::atomic<int64_t> testTime{0};
   std::set<std::string> renewing;  // registry entries whose renewal has not returned
   std::condition_variable renewed;
   std::map<std::string, Rule> rules;
   std::map<int, std::string> paths;  // open descriptors by the path they were opened with
   std::map<std::string, int> heldWrites;  // held paths -> writes waiting on them
   std::map<std::string, std::map<unsigned, int>> counted;  // counted paths -> calls by kind
   std::condition_variable released;
};

Tables &GetTables() {
   // Never destroyed: descriptors may be closed from static destructors of other units.
   static Tables *tables = new Tables();
   return *tables;
}

// With the tables locked: whether a rule fails this call, consuming one of its count.
bool TakeRule(Tables &tables, const std::string &path, unsigned call, int &error) {
   auto it = tables.rules.find(path);
   if (it == tables.rules.end() || (it->second.calls & call) == 0) {
      return false;
   }
   if (it->second.skip > 0) {
      --it->second.skip;
      return false;
   }
   error = it->second.error;
   if (it->second.count > 0 && --it->second.count == 0) {
      tables.rules.erase(it);
   }
   return true;
}

// With the tables locked: one more call of the kind on a counted path.
void Count(Tables &tables, const std::string &path, unsigned call) {
   auto it = tables.counted.find(path);
   if (it != tables.counted.end()) {
      ++it->second[call];
   }
}

bool Injected(const char *path, unsigned call) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (tables.rules.empty() && tables.counted.empty()) {
      return false;
   }
   Count(tables, path, call);
   int error = 0;
   if (!TakeRule(tables, path, call, error)) {
      return false;
   }
   errno = error;
   return true;
}

bool InjectedOnDescriptor(int fd, unsigned call) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (tables.rules.empty() && tables.counted.empty()) {
      return false;
   }
   auto it = tables.paths.find(fd);
   if (it != tables.paths.end()) {
      Count(tables, it->second, call);
   }
   int error = 0;
   if (it == tables.paths.end() || !TakeRule(tables, it->second, call, error)) {
      return false;
   }
   errno = error;
   return true;
}

// ---- leases

int64_t NowMicros() {
   const int64_t test = GetTables().testTime.load();
   if (test != 0) {
      return test;
   }
   struct timespec now;
   ::clock_gettime(CLOCK_REALTIME, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The host is the mount namespace: every process of a harness host shares it, no two hosts do.
const std::string &SystemHost() {
   static const std::string host = [] {
      char link[64] = {};
      const ssize_t n = ::readlink("/proc/self/ns/mnt", link, sizeof link - 1);
      std::string name = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string("machine");
      std::string out = "mnt-";
      for (char c : name) {
         if (c >= '0' && c <= '9') {
            out += c;
         }
      }
      return out;
   }();
   return host;
}

void CurrentHost(std::string &host, std::string &registry) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   host = tables.testHostSet ? tables.testHost : SystemHost();
   registry = tables.testHostSet && !tables.testRegistry.empty() ? tables.testRegistry : "/run/hostfs/" + host;
}

std::string RecordPathOf(const std::string &path) {
   const size_t slash = path.rfind('/');
   const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
   const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
   return dir + "." + base + ".hostfs-lease";
}

std::string NewToken(const std::string &host) {
   static std::atomic<unsigned> counter{0};
   return host + "-" + std::to_string(::getpid()) + "-" + std::to_string(NowMicros()) + "-" +
          std::to_string(counter.fetch_add(1));
}

// Reads "key value" lines.
std::map<std::string, std::string> ReadFields(int fd) {
   std::string text;
   char buffer[512];
   ssize_t n;
   while (text.size() < 8192 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
   }
   std::map<std::string, std::string> fields;
   std::istringstream in(text);
   std::string key, value;
   while (in >> key >> value) {
      fields[key] = value;
   }
   return fields;
}

struct Record {
   bool present = false;
   std::string host;
   std::string token;
   int64_t renewedMicros = 0;
};

Record ReadRecord(const std::string &recordPath) {
   Record record;
   int fd = ::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return record;
   }
   struct stat st;
   auto fields = ReadFields(fd);
   if (::fstat(fd, &st) == 0) {
      record.present = true;
      record.host = fields["host"];
      record.token = fields["token"];
      record.renewedMicros = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
   }
   ::close(fd);
   return record;
}

void SetRenewed(int fd) {
   const int64_t now = NowMicros();
   struct timespec times[2];
   times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now / 1000000);
   times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(now % 1000000) * 1000;
   ::futimens(fd, times);
}

// A whole small file under a temporary name, then one rename: readers see the old one or the new.
bool WriteWhole(const std::string &path, const std::string &text, bool stamp) {
   const std::string temporary = path + ".tmp" + std::to_string(::getpid());
   int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      return false;
   }
   bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   if (ok && stamp) {
      SetRenewed(fd);
   }
   ::close(fd);
   if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
   }
   return true;
}

// The start of a process, so that a pid used again is not taken for the holder.
std::string ProcessStart(int pid) {
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   const size_t paren = text.rfind(')');
   if (paren == std::string::npos) {
      return std::string();
   }
   std::istringstream fields(text.substr(paren + 1));
   std::string field;
   // state is the first field after the name; the start time is the 20th after it.
   for (int i = 0; i < 19 && fields >> field; ++i) {
   }
   return fields >> field ? field : std::string();
}

bool SameFile(int fd, const char *path) {
   struct stat64 open, named;
   return ::fstat64(fd, &open) == 0 && ::stat64(path, &named) == 0 && open.st_dev == named.st_dev &&
          open.st_ino == named.st_ino;
}

// Another host's lock on the file has lapsed: the file is put back under its name as a new file
// with the same data, whose lock the old holder's descriptor does not have. False when the lock
// stands (a live lease, one of this host's, or a holder unknown to the leases).
bool ReplaceLapsedFile(const char *path, const std::string &host) {
   const std::string recordPath = RecordPathOf(path);
   const Record record = ReadRecord(recordPath);
   if (!record.present || record.host.empty() || record.host == host ||
       NowMicros() - record.renewedMicros < static_cast<int64_t>(HOSTFS_LEASE_SECONDS) * 1000000) {
      return false;
   }
   int source = ::open64(path, O_RDONLY | O_CLOEXEC);
   if (source < 0) {
      return false;
   }
   struct stat64 st;
   const std::string temporary = RecordPathOf(path) + ".take" + std::to_string(::getpid());
   int copy = ::fstat64(source, &st) == 0
                 ? ::open64(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777)
                 : -1;
   bool ok = copy >= 0;
   char buffer[65536];
   ssize_t n = 0;
   while (ok && (n = ::read(source, buffer, sizeof buffer)) > 0) {
      ok = ::write(copy, buffer, static_cast<size_t>(n)) == n;
   }
   ok = ok && n == 0 && ::fchmod(copy, st.st_mode & 07777) == 0;
   if (copy >= 0) {
      ::close(copy);
   }
   ::close(source);
   // The lease may have been renewed while the data was copied: the holder's host is alive.
   const Record again = ReadRecord(recordPath);
   ok = ok && again.token == record.token && again.renewedMicros == record.renewedMicros &&
        ::rename(temporary.c_str(), path) == 0;
   if (!ok) {
      ::unlink(temporary.c_str());
   }
   return ok;
}

// With the exclusive lock held on fd: the lease is this open's, in the record and in the host's list.
std::shared_ptr<Lease> TakeLease(const char *path, const std::string &host, const std::string &registry) {
   auto lease = std::make_shared<Lease>();
   lease->recordPath = RecordPathOf(path);
   const std::string token = NewToken(host);
   if (!WriteWhole(lease->recordPath, "host " + host + "\ntoken " + token + "\n", true)) {
      return lease;
   }
   lease->token = token;
   const size_t slash = registry.rfind('/');
   if (slash != std::string::npos && slash > 0) {
      ::mkdir(registry.substr(0, slash).c_str(), 0755);  // "/run/hostfs", on a host's first open
   }
   if (::mkdir(registry.c_str(), 0755) == 0 || errno == EEXIST) {
      const std::string entry = registry + "/" + token;
      if (WriteWhole(entry,
                     "pid " + std::to_string(::getpid()) + "\nstart " + ProcessStart(::getpid()) + "\nrecord " +
                        lease->recordPath + "\ntoken " + token + "\n",
                     false)) {
         lease->registryEntry = entry;
      }
   }
   return lease;
}

// The record is not there while its directory is: whoever held the lock last has let it go. A
// directory out of reach (a cut datastore) says nothing, and the files open on it keep working.
bool RecordGone(const std::string &recordPath) {
   struct stat st;
   if (::stat(recordPath.c_str(), &st) == 0 || errno != ENOENT) {
      return false;
   }
   const size_t slash = recordPath.rfind('/');
   return ::stat(slash == std::string::npos ? "." : recordPath.substr(0, slash).c_str(), &st) == 0;
}

void DropLease(const Lease &lease) {
   if (!lease.token.empty() && ReadRecord(lease.recordPath).token == lease.token) {
      ::unlink(lease.recordPath.c_str());
   }
   if (!lease.registryEntry.empty()) {
      ::unlink(lease.registryEntry.c_str());
   }
}

// Whether the descriptor's lock went to another host. The record is read without the tables'
// lock: storage that hangs holds up this descriptor's call alone.
bool LeaseLost(int fd) {
   std::shared_ptr<Lease> lease;
   {
      Tables &tables = GetTables();
      std::lock_guard<std::mutex> hold(tables.lock);
      auto it = tables.leases.find(fd);
      if (it == tables.leases.end() || it->second->token.empty()) {
         return false;
      }
      if (it->second->lost) {
         return true;
      }
      lease = it->second;
   }
   const Record record = ReadRecord(lease->recordPath);
   if (record.present ? record.token == lease->token : !RecordGone(lease->recordPath)) {
      return false;
   }
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   lease->lost = true;
   return true;
}

bool Lost(int fd) {
   if (!LeaseLost(fd)) {
      return false;
   }
   errno = EIO;
   return true;
}

// One registry entry: renewed while its process lives and the record is still its own; forgotten
// otherwise, with the record of a process that ended.
bool RenewEntry(const std::string &entry) {
   int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   auto fields = ReadFields(fd);
   ::close(fd);
   const std::string &recordPath = fields["record"];
   const std::string &token = fields["token"];
   const int pid = std::atoi(fields["pid"].c_str());
   const bool alive = pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && ProcessStart(pid) == fields["start"];
   int record = recordPath.empty() ? -1 : ::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (record < 0 && !recordPath.empty() && !RecordGone(recordPath)) {
      return false;  // storage out of reach: the lease runs on unrenewed, and may be back in time
   }
   const bool ours = record >= 0 && ReadFields(record)["token"] == token && !token.empty();
   if (ours && alive) {
      SetRenewed(record);
   }
   if (record >= 0) {
      ::close(record);
   }
   if (!alive || !ours) {
      if (ours && !alive) {
         ::unlink(recordPath.c_str());
      }
      ::unlink(entry.c_str());
   }
   return ours && alive;
}

}  // namespace

extern "C" {

int HostFs_Open(const char *path, int flags, mode_t mode) {
   if (Injected(path, HOSTFS_CALL_OPEN)) {
      return -1;
   }
   const bool exclusive = (flags & HOSTFS_O_EXCLUSIVE_LOCK) != 0;
   std::shared_ptr<Lease> lease;
   int fd = -1;
   if (!exclusive) {
      fd = ::open64(path, flags, mode);
      if (fd < 0) {
         return -1;
      }
   } else {
      // The lock of the file's host is a flock, which every host sees; a lock whose host stopped
      // renewing it is broken by putting a copy of the file in its place, then taken as any free one.
      std::string host, registry;
      CurrentHost(host, registry);
      for (int attempt = 0;; ++attempt) {
         fd = ::open64(path, flags & ~HOSTFS_O_EXCLUSIVE_LOCK, mode);
         if (fd < 0) {
            return -1;
         }
         const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
         // Locked but no longer under its name: another host has just put a copy in its place.
         if (locked == 0 && SameFile(fd, path)) {
            break;
         }
         const int error = locked != 0 && errno != EWOULDBLOCK ? errno : EBUSY;
         ::close(fd);
         if (attempt >= 2 || error != EBUSY || (locked != 0 && !ReplaceLapsedFile(path, host))) {
            errno = error;
            return -1;
         }
      }
      lease = TakeLease(path, host, registry);
   }
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.paths[fd] = path;
   if (lease) {
      tables.leases[fd] = lease;
   }
   return fd;
}

int HostFs_Close(int fd) {
   std::shared_ptr<Lease> lease;
   {
      Tables &tables = GetTables();
      std::lock_guard<std::mutex> hold(tables.lock);
      tables.paths.erase(fd);
      auto it = tables.leases.find(fd);
      if (it != tables.leases.end()) {
         lease = it->second;
         tables.leases.erase(it);
      }
   }
   if (lease) {
      DropLease(*lease);
   }
   return ::close(fd);
}

ssize_t HostFs_Read(int fd, void *buffer, size_t length) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_READ) || Lost(fd) ? -1 : ::read(fd, buffer, length);
}

ssize_t HostFs_Write(int fd, const void *buffer, size_t length) {
   {
      Tables &tables = GetTables();
      std::unique_lock<std::mutex> hold(tables.lock);
      auto path = tables.paths.find(fd);
      if (path != tables.paths.end()) {
         const std::string held = path->second;
         for (auto it = tables.heldWrites.find(held); it != tables.heldWrites.end();
              it = tables.heldWrites.find(held)) {
            ++it->second;
            tables.released.wait(hold);
            auto again = tables.heldWrites.find(held);
            if (again != tables.heldWrites.end()) {
               --again->second;
            }
         }
      }
   }
   return InjectedOnDescriptor(fd, HOSTFS_CALL_WRITE) || Lost(fd) ? -1 : ::write(fd, buffer, length);
}

off64_t HostFs_Lseek(int fd, off64_t offset, int whence) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_SEEK) || Lost(fd) ? -1 : ::lseek64(fd, offset, whence);
}

int HostFs_Fsync(int fd) { return InjectedOnDescriptor(fd, HOSTFS_CALL_FSYNC) || Lost(fd) ? -1 : ::fsync(fd); }

int HostFs_Fstat(int fd, struct stat64 *record) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_FSTAT) || Lost(fd) ? -1 : ::fstat64(fd, record);
}

int HostFs_Stat(const char *path, struct stat64 *record) {
   return Injected(path, HOSTFS_CALL_STAT) ? -1 : ::stat64(path, record);
}

int HostFs_Mkdir(const char *path, mode_t mode) { return Injected(path, HOSTFS_CALL_MKDIR) ? -1 : ::mkdir(path, mode); }

int HostFs_Unlink(const char *path) { return Injected(path, HOSTFS_CALL_UNLINK) ? -1 : ::unlink(path); }

int HostFs_Rename(const char *oldPath, const char *newPath) {
   if (Injected(oldPath, HOSTFS_CALL_RENAME) || Injected(newPath, HOSTFS_CALL_RENAME)) {
      return -1;
   }
   return ::rename(oldPath, newPath);
}

void HostFs_InjectError(const char *path, unsigned calls, int error, int count) {
   HostFs_InjectErrorAfter(path, calls, error, count, 0);
}

void HostFs_InjectErrorAfter(const char *path, unsigned calls, int error, int count, int skip) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (error == 0 || count == 0) {
      tables.rules.erase(path);
   } else {
      tables.rules[path] = Rule{calls, error, count, skip};
   }
}

void HostFs_CountCalls(const char *path, int on) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (on != 0) {
      tables.counted[path].clear();
   } else {
      tables.counted.erase(path);
   }
}

int HostFs_CallCount(const char *path, unsigned calls) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   auto it = tables.counted.find(path);
   int total = 0;
   if (it != tables.counted.end()) {
      for (const auto &[call, count] : it->second) {
         if ((call & calls) != 0) {
            total += count;
         }
      }
   }
   return total;
}

void HostFs_HoldWrites(const char *path, int hold) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> guard(tables.lock);
   if (hold != 0) {
      tables.heldWrites.emplace(path, 0);
   } else {
      tables.heldWrites.erase(path);
      tables.released.notify_all();
   }
}

int HostFs_HeldWrites(const char *path) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> guard(tables.lock);
   auto it = tables.heldWrites.find(path);
   return it == tables.heldWrites.end() ? 0 : it->second;
}

int HostFs_RenewLeases(void) {
   std::string host, registry;
   CurrentHost(host, registry);
   std::vector<std::string> entries;
   if (DIR *listing = ::opendir(registry.c_str())) {
      while (struct dirent *entry = ::readdir(listing)) {
         const std::string name = entry->d_name;
         if (name != "." && name != ".." && name.find(".tmp") == std::string::npos) {
            entries.push_back(registry + "/" + name);
         }
      }
      ::closedir(listing);
   }
   Tables &tables = GetTables();
   auto count = std::make_shared<std::atomic<int>>(0);
   std::unique_lock<std::mutex> hold(tables.lock);
   std::vector<std::string> started;
   for (const std::string &entry : entries) {
      if (!tables.renewing.insert(entry).second) {
         continue;  // the last renewal of it still waits for its storage
      }
      started.push_back(entry);
      std::thread([entry, count] {
         const bool renewed = RenewEntry(entry);
         Tables &tables = GetTables();
         std::lock_guard<std::mutex> hold(tables.lock);
         if (renewed) {
            ++*count;
         }
         tables.renewing.erase(entry);
         tables.renewed.notify_all();
      }).detach();
   }
   tables.renewed.wait_for(hold, std::chrono::seconds(1), [&] {
      for (const std::string &entry : started) {
         if (tables.renewing.count(entry) != 0) {
            return false;
         }
      }
      return true;
   });
   return count->load();
}

void HostFs_SetTestHost(const char *host, const char *registryDir) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.testHostSet = host != nullptr;
   tables.testHost = host != nullptr ? host : "";
   tables.testRegistry = registryDir != nullptr ? registryDir : "";
}

void HostFs_SetTestTime(int64_t wallMicros) { GetTables().testTime.store(wallMicros); }

void HostFs_ClearErrors(void) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.rules.clear();
   tables.counted.clear();
}

}  // extern "C"
