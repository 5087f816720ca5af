#include "platform/hostfs/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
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
// and while the holder's host has renewed it within a lease time of its own clock, the descriptor's
// lock stands. An empty token is a lock whose record could not be written: its host renews nothing
// of it, and it stands until a record other than the one found at its open, or a copy in the
// file's place, shows a taker.
struct Lease {
   std::string path;
   std::string recordPath;
   std::string token;
   std::string foundToken;  // with no token of its own: the record's at the open, if any
   std::string host;
   std::string registryEntry;
   bool lost = false;
   // The last renewal seen in the record, and when it was made by the host's monotonic clock.
   uint64_t count = 0;
   int64_t renewed = 0;
};

// A host's clocks as a test sets them.
struct TestClock {
   int64_t monotonic = 0;
   int64_t wall = 0;
};

// Another host's record as this host last saw it change, by this host's monotonic clock.
struct Seen {
   std::string token;
   uint64_t count = 0;
   int64_t at = 0;
};

struct Tables {
   std::mutex lock;
   std::map<int, std::shared_ptr<Lease>> leases;  // exclusive descriptors
   std::string testHost;
   std::string testRegistry;
   bool testHostSet = false;
   std::map<std::string, TestClock> testClocks;  // by host
   std::map<std::string, Seen> seen;  // by host and record
   HostFs_StepHook stepHook = nullptr;
   void *stepContext = nullptr;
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

constexpr int64_t kLeaseMicros = static_cast<int64_t>(HOSTFS_LEASE_SECONDS) * 1000000;

int64_t SystemMicros(clockid_t clock) {
   struct timespec now;
   ::clock_gettime(clock, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A host's clocks. Leases are judged by the monotonic one alone, each host by its own: hosts' wall
// clocks differ and step, and no two hosts' readings are ever compared.
int64_t HostMicros(const std::string &host, bool monotonic) {
   Tables &tables = GetTables();
   {
      std::lock_guard<std::mutex> hold(tables.lock);
      auto it = tables.testClocks.find(host);
      if (it != tables.testClocks.end()) {
         return monotonic ? it->second.monotonic : it->second.wall;
      }
   }
   return SystemMicros(monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME);
}

int64_t MonotonicMicros(const std::string &host) { return HostMicros(host, true); }

void Step(const char *step) {
   HostFs_StepHook hook;
   void *context;
   {
      Tables &tables = GetTables();
      std::lock_guard<std::mutex> hold(tables.lock);
      hook = tables.stepHook;
      context = tables.stepContext;
   }
   if (hook != nullptr) {
      hook(step, context);
   }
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

// Where a record is held aside for a moment by whoever changes it (the token's), and where a taker
// copies the file.
std::string AsideOf(const std::string &recordPath, const std::string &token) { return recordPath + ".aside-" + token; }
std::string CopyOf(const std::string &recordPath, const std::string &token) { return recordPath + ".take-" + token; }

std::string NewToken(const std::string &host) {
   static std::atomic<unsigned> counter{0};
   return host + "-" + std::to_string(::getpid()) + "-" + std::to_string(HostMicros(host, false)) + "-" +
          std::to_string(counter.fetch_add(1));
}

std::string ReadText(int fd) {
   std::string text;
   char buffer[512];
   ssize_t n;
   while (text.size() < 8192 && (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
      text.append(buffer, static_cast<size_t>(n));
   }
   return text;
}

// Reads "key value" lines.
std::map<std::string, std::string> ParseFields(const std::string &text) {
   std::map<std::string, std::string> fields;
   std::istringstream in(text);
   std::string key, value;
   while (in >> key >> value) {
      fields[key] = value;
   }
   return fields;
}

// A record: the holder, and its renewals in place at a fixed width, so that a renewal rewrites
// only the record it has open and never one that took its name meanwhile.
struct Record {
   enum class State { kPresent, kAbsent, kUnreadable };
   State state = State::kUnreadable;
   std::string host;
   std::string token;
   uint64_t count = 0;  // renewals by the holder's host
   int64_t renewed = 0;  // the last one's time by that host's monotonic clock: for it alone to read
   size_t renewalAt = std::string::npos;
};

std::string RenewalText(uint64_t count, int64_t renewed) {
   char text[64];
   std::snprintf(text, sizeof text, "count %020llu\nrenewed %020lld\n", static_cast<unsigned long long>(count),
                 static_cast<long long>(renewed));
   return text;
}

std::string RecordText(const std::string &host, const std::string &token, int64_t renewed) {
   return "host " + host + "\ntoken " + token + "\n" + RenewalText(0, renewed);
}

Record ParseRecord(const std::string &text) {
   Record record;
   record.state = Record::State::kPresent;
   auto fields = ParseFields(text);
   record.host = fields["host"];
   record.token = fields["token"];
   record.count = std::strtoull(fields["count"].c_str(), nullptr, 10);
   record.renewed = std::strtoll(fields["renewed"].c_str(), nullptr, 10);
   const size_t at = text.find("\ncount ");
   record.renewalAt = at == std::string::npos ? at : at + 1;
   return record;
}

Record ReadRecord(const std::string &recordPath) {
   int fd = ::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      Record record;
      record.state = errno == ENOENT ? Record::State::kAbsent : Record::State::kUnreadable;
      return record;
   }
   Record record = ParseRecord(ReadText(fd));
   ::close(fd);
   return record;
}

std::string TemporaryOf(const std::string &path) {
   static std::atomic<unsigned> counter{0};
   return path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A whole small file under a temporary name, then put in place at once: readers see the old one or
// the new. Replaces what is there, or (exclusive) fails with EEXIST where something is.
bool WriteWhole(const std::string &path, const std::string &text, bool exclusive = false) {
   const std::string temporary = TemporaryOf(path);
   int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) {
      return false;
   }
   bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   ::close(fd);
   ok = ok && (exclusive ? ::link(temporary.c_str(), path.c_str()) : ::rename(temporary.c_str(), path.c_str())) == 0;
   const int error = errno;
   if (!ok || exclusive) {
      ::unlink(temporary.c_str());
   }
   errno = error;
   return ok;
}

// The files beside a record whose names start with the record's and then the infix.
std::vector<std::string> Siblings(const std::string &recordPath, const std::string &infix) {
   const size_t slash = recordPath.rfind('/');
   const std::string dir = slash == std::string::npos ? std::string(".") : recordPath.substr(0, slash);
   const std::string prefix = (slash == std::string::npos ? recordPath : recordPath.substr(slash + 1)) + infix;
   std::vector<std::string> found;
   if (DIR *listing = ::opendir(dir.c_str())) {
      while (struct dirent *entry = ::readdir(listing)) {
         if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0) {
            found.push_back(dir + "/" + entry->d_name);
         }
      }
      ::closedir(listing);
   }
   return found;
}

// A record held aside goes back under the record's name unless another is there by then.
void RestoreAside(const std::string &aside, const std::string &recordPath) {
   ::link(aside.c_str(), recordPath.c_str());
   ::unlink(aside.c_str());
}

// Removes the record if it is the token's: it is first taken from its name (which one change alone
// can do), then looked at, and put back if another's had taken its place.
void RemoveRecordIf(const std::string &recordPath, const std::string &token) {
   const std::string aside = AsideOf(recordPath, token);
   if (::rename(recordPath.c_str(), aside.c_str()) != 0) {
      return;
   }
   if (ReadRecord(aside).token == token) {
      ::unlink(aside.c_str());
   } else {
      RestoreAside(aside, recordPath);
   }
}

// What a process of the token left beside the record: its copy, a record it held aside.
void RemoveLeftovers(const std::string &recordPath, const std::string &token) {
   ::unlink(CopyOf(recordPath, token).c_str());
   const std::string aside = AsideOf(recordPath, token);
   const Record held = ReadRecord(aside);
   if (held.state == Record::State::kPresent) {
      if (held.token == token) {
         ::unlink(aside.c_str());
      } else {
         RestoreAside(aside, recordPath);
      }
   }
}

// What other processes left beside the record of the token, which now holds the lock: copies of
// takers that did not finish, records held aside (put back first: one may be this lease's own,
// held aside this moment by a closing holder who finds it is not its own).
void RemoveOthersLeftovers(const std::string &recordPath, const std::string &token) {
   for (const std::string &copy : Siblings(recordPath, ".take-")) {
      if (copy != CopyOf(recordPath, token)) {
         ::unlink(copy.c_str());
      }
   }
   for (const std::string &aside : Siblings(recordPath, ".aside-")) {
      if (aside != AsideOf(recordPath, token)) {
         RestoreAside(aside, recordPath);
      }
   }
}

// Where the host's renewer notes when it saw another host's record change (beside the registry).
std::string WatchedPathOf(const std::string &registry, const std::string &recordPath) {
   char name[32];
   std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>()(recordPath));
   return registry + ".seen/" + name;
}

// The host's renewer watches the other hosts' records beside its own, as a host reads the other
// hosts' heartbeats: a taker of the host then judges a lapse from the last change its host saw,
// not from its own first look.
void Watch(const std::string &host, const std::string &registry, const std::string &ownRecord) {
   for (const std::string &recordPath : Siblings(ownRecord.substr(0, ownRecord.rfind('/') + 1) + ".", "")) {
      const size_t suffix = recordPath.rfind(".hostfs-lease");
      if (recordPath == ownRecord || suffix == std::string::npos || suffix + 13 != recordPath.size()) {
         continue;
      }
      const Record record = ReadRecord(recordPath);
      if (record.state != Record::State::kPresent || record.host == host || record.host.empty()) {
         continue;
      }
      const std::string watched = WatchedPathOf(registry, recordPath);
      const Record seen = ReadRecord(watched);
      if (seen.state == Record::State::kPresent && seen.token == record.token && seen.count == record.count) {
         continue;
      }
      ::mkdir((registry + ".seen").c_str(), 0755);
      WriteWhole(watched, "record " + recordPath + "\ntoken " + record.token + "\n" +
                             RenewalText(record.count, MonotonicMicros(host)));
   }
}

// The directories whose records the host's renewer has watched: watched on once the host's own lock
// there is gone (lost while the host was stopped, say), or the host's first open after that would
// take a record that lapsed long ago for live, and wait a lease time more.
std::set<std::string> WatchedDirectories(const std::string &registry) {
   std::set<std::string> dirs;
   const std::string seenDir = registry + ".seen";
   if (DIR *listing = ::opendir(seenDir.c_str())) {
      while (struct dirent *entry = ::readdir(listing)) {
         const std::string name = entry->d_name;
         if (name == "." || name == ".." || name.find(".tmp") != std::string::npos) {
            continue;
         }
         const int fd = ::open((seenDir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         const std::string record = ParseFields(ReadText(fd))["record"];
         ::close(fd);
         const size_t slash = record.rfind('/');
         if (slash != std::string::npos && slash > 0) {
            dirs.insert(record.substr(0, slash));
         }
      }
      ::closedir(listing);
   }
   return dirs;
}

// Whether the record has not changed for a lease time of this host's own clock, since this host
// last saw it change: this process, or the host's renewer. A record seen by neither before is live.
bool Lapsed(const std::string &host, const std::string &registry, const std::string &key, const Record &record) {
   const int64_t now = MonotonicMicros(host);
   const Record watched = ReadRecord(WatchedPathOf(registry, key));
   const bool hostSaw = watched.state == Record::State::kPresent && !record.token.empty() &&
                        watched.token == record.token && watched.count == record.count;
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   auto [it, first] = tables.seen.try_emplace(host + "\n" + key);
   Seen &seen = it->second;
   if (first || seen.token != record.token || seen.count != record.count) {
      seen = Seen{record.token, record.count, now};
   }
   const int64_t since = hostSaw ? std::min(seen.at, watched.renewed) : seen.at;
   return now - since >= kLeaseMicros;
}

void ForgetSeen(const std::string &host, const std::string &key) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.seen.erase(host + "\n" + key);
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

// Whether the process of a registry entry lives, its pid not used again since.
bool EntryAlive(std::map<std::string, std::string> &fields) {
   const int pid = std::atoi(fields["pid"].c_str());
   return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && ProcessStart(pid) == fields["start"];
}

// What the path names beside the descriptor's file: a missing or unreachable path says nothing.
enum class Named { kSame, kOther, kUnknown };

Named NamedBy(int fd, const char *path) {
   struct stat64 open, named;
   if (::fstat64(fd, &open) != 0 || ::stat64(path, &named) != 0) {
      return Named::kUnknown;
   }
   return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? Named::kSame : Named::kOther;
}

bool SameFile(int fd, const char *path) { return NamedBy(fd, path) == Named::kSame; }

// Lists the lease in the host's registry, for its renewer; the entry's path, empty if it could not.
std::string Register(const std::string &registry, const std::string &recordPath, const std::string &token) {
   const size_t slash = registry.rfind('/');
   if (slash != std::string::npos && slash > 0) {
      ::mkdir(registry.substr(0, slash).c_str(), 0755);  // "/run/hostfs", on a host's first open
   }
   if (::mkdir(registry.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::string();
   }
   const std::string entry = registry + "/" + token;
   return WriteWhole(entry, "pid " + std::to_string(::getpid()) + "\nstart " + ProcessStart(::getpid()) + "\nrecord " +
                               recordPath + "\ntoken " + token + "\n")
             ? entry
             : std::string();
}

void Unregister(const std::string &entry) {
   if (!entry.empty()) {
      ::unlink(entry.c_str());
   }
}

// Whether the host's list still names the token's lease and its process has ended: a record of
// this host that no live process of it holds (a taker that ended at its claim).
bool EndedHere(const std::string &registry, const std::string &token) {
   if (token.empty() || token.find('/') != std::string::npos) {
      return false;
   }
   const int fd = ::open((registry + "/" + token).c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   auto fields = ParseFields(ReadText(fd));
   ::close(fd);
   return fields["token"] == token && !EntryAlive(fields);
}

// The file copied under a name of the taker's, the copy opened as the caller asked and locked.
int CopyLocked(const char *path, const std::string &copy, int flags) {
   int source = ::open64(path, O_RDONLY | O_CLOEXEC);
   if (source < 0) {
      return -1;
   }
   struct stat64 st;
   int target = ::fstat64(source, &st) == 0
                   ? ::open64(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)
                   : -1;
   bool ok = target >= 0;
   char buffer[65536];
   ssize_t n = 0;
   while (ok && (n = ::read(source, buffer, sizeof buffer)) > 0) {
      ok = ::write(target, buffer, static_cast<size_t>(n)) == n;
   }
   ok = ok && n == 0 && ::fchmod(target, st.st_mode & 07777) == 0;
   int error = errno;
   if (target >= 0) {
      ::close(target);
   }
   ::close(source);
   int fd = ok ? ::open64(copy.c_str(), flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0) : -1;
   error = fd < 0 && ok ? errno : error;
   if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ((flags & O_TRUNC) != 0 && ::ftruncate64(fd, 0) != 0))) {
      error = errno;
      ::close(fd);
      fd = -1;
   }
   errno = error;
   return fd;
}

std::shared_ptr<Lease> NewLease(const char *path, const std::string &host, int64_t renewed) {
   auto lease = std::make_shared<Lease>();
   lease->path = path;
   lease->recordPath = RecordPathOf(path);
   lease->host = host;
   lease->renewed = renewed;
   return lease;
}

// Another host's lock on the file, which it has not renewed for a lease time of this host's clock:
// this host claims it in the record first, from when on every call of the old holder fails, then
// puts a copy of the file (the same data) in its place, whose lock the returned descriptor holds.
// A record of this host's own is taken so only where its process has ended (a taker that ended at
// its claim while the old holder held on). -1 with EBUSY while the lock stands (a live lease, one
// of this host's live processes, a holder unknown to the leases) or goes to another taker.
int TakeLapsed(const char *path, int flags, const std::string &host, const std::string &registry,
               std::shared_ptr<Lease> &lease) {
   errno = EBUSY;
   const std::string recordPath = RecordPathOf(path);
   const Record record = ReadRecord(recordPath);
   const bool absent = record.state == Record::State::kAbsent;
   if (absent) {
      // Held aside for a moment, as a change of the record does; for good where its changer ended
      // meanwhile, which its staying unchanged for a lease time tells.
      bool heldAside = false;
      for (const std::string &aside : Siblings(recordPath, ".aside-")) {
         const Record held = ReadRecord(aside);
         heldAside = true;
         if (held.state == Record::State::kPresent && Lapsed(host, registry, aside, held)) {
            ForgetSeen(host, aside);
            RestoreAside(aside, recordPath);
         }
      }
      // No record, none aside, and the lock held: by no lease (a process that locked the file
      // outside the leases, a holder whose record was removed). Nobody's, once it has stood so for
      // a lease time of this host's clock, or it would stand as long as that process likes.
      if (heldAside || !Lapsed(host, registry, recordPath, Record())) {
         errno = EBUSY;
         return -1;
      }
   } else if (record.state != Record::State::kPresent || record.host.empty() ||
              (record.host == host && !EndedHere(registry, record.token)) ||
              !Lapsed(host, registry, recordPath, record)) {
      errno = EBUSY;
      return -1;
   }
   Step("take");
   const std::string token = NewToken(host);
   // Listed first: the host renews the claim while the file is copied.
   const std::string entry = Register(registry, recordPath, token);
   const std::string aside = AsideOf(recordPath, token);
   const int64_t claimed = MonotonicMicros(host);
   bool ours = false;
   // The lapsed record is taken from its name, which one taker alone can do, and replaced by this
   // host's claim where it is still the one judged (not renewed meanwhile, nor another's). Where
   // there was none, the claim is made where there still is none.
   if (absent) {
      ours = WriteWhole(recordPath, RecordText(host, token, claimed), true);
   } else if (::rename(recordPath.c_str(), aside.c_str()) == 0) {
      const Record held = ReadRecord(aside);
      if (held.state == Record::State::kPresent && held.token == record.token && held.count == record.count) {
         ours = WriteWhole(recordPath, RecordText(host, token, claimed), true);
         if (!ours && errno == EEXIST) {
            ::unlink(aside.c_str());  // a record made since by an open that found the lock free
         }
      }
      if (!ours) {
         RestoreAside(aside, recordPath);
      } else {
         ::unlink(aside.c_str());
      }
   }
   ForgetSeen(host, recordPath);
   if (!ours) {
      Unregister(entry);
      errno = EBUSY;
      return -1;
   }
   Step("claimed");
   RemoveOthersLeftovers(recordPath, token);
   const std::string copy = CopyOf(recordPath, token);
   int fd = CopyLocked(path, copy, flags);
   int error = errno;
   Step("copied");
   // Absent, the record is held aside a moment by another's change, which puts it back.
   const Record now = ReadRecord(recordPath);
   if (fd >= 0 && now.state == Record::State::kPresent && now.token != token) {
      ::close(fd);
      fd = -1;
      error = EBUSY;
   }
   if (fd >= 0 && ::rename(copy.c_str(), path) != 0) {
      error = errno == ENOENT ? EBUSY : errno;  // removed as another's leftover: a later taker's
      ::close(fd);
      fd = -1;
   }
   if (fd < 0) {
      // The claim stays unrenewed and lapses as any: the old holder's calls fail already.
      ::unlink(copy.c_str());
      Unregister(entry);
      errno = error;
      return -1;
   }
   lease = NewLease(path, host, claimed);
   lease->token = token;
   lease->registryEntry = entry;
   return fd;
}

// With the exclusive lock of a free file held on fd: the lease is this open's, in the record and in
// the host's list. The lock is free, so no other lease stands: the record is replaced whatever it is.
std::shared_ptr<Lease> TakeLease(const char *path, const std::string &host, const std::string &registry) {
   auto lease = NewLease(path, host, MonotonicMicros(host));
   const std::string token = NewToken(host);
   ForgetSeen(host, lease->recordPath);  // what this process saw of it was of an earlier lock
   if (!WriteWhole(lease->recordPath, RecordText(host, token, lease->renewed))) {
      lease->foundToken = ReadRecord(lease->recordPath).token;
      return lease;
   }
   lease->token = token;
   lease->registryEntry = Register(registry, lease->recordPath, token);
   RemoveOthersLeftovers(lease->recordPath, token);
   return lease;
}

// The record is not there while its directory is.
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
      Step("drop");
      RemoveRecordIf(lease.recordPath, lease.token);
   }
   Unregister(lease.registryEntry);
}

// Whether the descriptor's lock is gone: the record names another holder, the path another file, or
// the holder's own host has not renewed the lease for a lease time of its own clock (from then on
// another host may take it). Asked after each call, so that a call is answered as done only when
// the lock stood after it: a taker claims the record before it copies. The record is read without
// the tables' lock: storage that hangs holds up this descriptor's call alone.
bool LeaseLost(int fd) {
   std::shared_ptr<Lease> lease;
   uint64_t count;
   int64_t renewed;
   {
      Tables &tables = GetTables();
      std::lock_guard<std::mutex> hold(tables.lock);
      auto it = tables.leases.find(fd);
      if (it == tables.leases.end()) {
         return false;
      }
      if (it->second->lost) {
         return true;
      }
      lease = it->second;
      count = lease->count;
      renewed = lease->renewed;
   }
   // Absent or out of reach, the record says nothing (it may be held aside a moment by a change),
   // and the renewals last seen stand.
   const Record record = ReadRecord(lease->recordPath);
   const bool present = record.state == Record::State::kPresent;
   bool lost = present && record.token != (lease->token.empty() ? lease->foundToken : lease->token);
   if (present && !lost && !lease->token.empty()) {
      count = record.count;
      renewed = record.renewed;
   }
   // A lease its host has not renewed yet (no renewer runs: a host of one process) lapses towards
   // the other hosts only, by their claims and copies, while the holder can see either. A holder
   // that sees neither (its host lost the storage for new opens) would be told nothing of a taker:
   // it counts from its open, as the takers count from no earlier than their first look.
   const Named named = NamedBy(fd, lease->path.c_str());
   const bool blind = !present && named == Named::kUnknown;
   lost = lost || named == Named::kOther ||
          ((count > 0 || blind) && MonotonicMicros(lease->host) - renewed >= kLeaseMicros);
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (lost) {
      lease->lost = true;
   } else if (count > lease->count) {
      lease->count = count;
      lease->renewed = renewed;
   }
   return lease->lost;
}

bool Lost(int fd) {
   if (!LeaseLost(fd)) {
      return false;
   }
   errno = EIO;
   return true;
}

bool LostBefore(int fd) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   auto it = tables.leases.find(fd);
   if (it == tables.leases.end() || !it->second->lost) {
      return false;
   }
   errno = EIO;
   return true;
}

// A call on an exclusive descriptor: fails at once where the lock is known lost, and fails after it
// is made where the lock turns out lost then.
template <typename Call>
auto Guarded(int fd, unsigned kind, Call call) -> decltype(call()) {
   if (InjectedOnDescriptor(fd, kind) || LostBefore(fd)) {
      return -1;
   }
   const auto result = call();
   if (result < 0) {
      return result;
   }
   return Lost(fd) ? -1 : result;
}

// The file whose lease the record is; empty for a name no record has.
std::string FileOf(const std::string &recordPath) {
   const size_t slash = recordPath.rfind('/');
   const size_t start = slash == std::string::npos ? 0 : slash + 1;
   const std::string suffix = ".hostfs-lease";
   if (recordPath.size() <= start + 1 + suffix.size() || recordPath[start] != '.' ||
       recordPath.compare(recordPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::string();
   }
   return recordPath.substr(0, start) + recordPath.substr(start + 1, recordPath.size() - start - 1 - suffix.size());
}

// Removes the record of a process that ended, unless a live process holds the file's lock: a taker
// that ended at its claim leaves the old holder holding it, stopped perhaps, and its claim,
// unrenewed, is then what lets the lock lapse; without it no open could tell the lock from a live
// one. Whether the record is gone (kept too where the file is out of reach).
bool RemoveEndedRecord(const std::string &recordPath, const std::string &token) {
   const std::string path = FileOf(recordPath);
   const int probe = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // no fifo waits
   if (probe < 0 && !path.empty() && errno != ENOENT) {
      return false;
   }
   if (probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0) {
      ::close(probe);
      return false;
   }
   // Held here, the lock goes to no open before the record is gone.
   RemoveRecordIf(recordPath, token);
   if (probe >= 0) {
      ::close(probe);
   }
   return true;
}

// One registry entry: renewed while its process lives and the record is still its own; forgotten
// otherwise, with the record and leftovers of a process that ended, once no live process holds the
// file's lock.
bool RenewEntry(const std::string &entry, const std::string &host, const std::string &registry) {
   int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   auto fields = ParseFields(ReadText(fd));
   ::close(fd);
   const std::string recordPath = fields["record"];
   const std::string token = fields["token"];
   const bool alive = EntryAlive(fields);
   int record = recordPath.empty() ? -1 : ::open(recordPath.c_str(), O_RDWR | O_CLOEXEC);
   if (record < 0) {
      // Storage out of reach: the lease runs on unrenewed, and may be back in time. Absent, the
      // record may be held aside a moment by a change.
      if (recordPath.empty() || (!alive && RecordGone(recordPath))) {
         RemoveLeftovers(recordPath, token);
         Unregister(entry);
      }
      return false;
   }
   const Record read = ParseRecord(ReadText(record));
   const bool ours = !token.empty() && read.token == token;
   if (ours) {
      Step("renew");
   }
   bool renewed = false;
   if (ours && alive && read.renewalAt != std::string::npos) {
      // Stamped before it is written: the holder's host counts its lease from no later than any
      // other host can see the renewal.
      const std::string renewal = RenewalText(read.count + 1, MonotonicMicros(host));
      renewed = ::pwrite(record, renewal.data(), renewal.size(), static_cast<off_t>(read.renewalAt)) ==
                static_cast<ssize_t>(renewal.size());
   }
   ::close(record);
   if (renewed) {
      Watch(host, registry, recordPath);
   }
   if (ours && !alive && !RemoveEndedRecord(recordPath, token)) {
      return false;  // listed on, so that the host's own opens know the record is nobody's
   }
   if (!alive || !ours) {
      RemoveLeftovers(recordPath, token);
      Unregister(entry);
   }
   return renewed;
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
      // renewing it is broken by putting a copy of the file in its place, locked by the taker.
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
            lease = TakeLease(path, host, registry);
            break;
         }
         const int error = locked != 0 && errno != EWOULDBLOCK ? errno : EBUSY;
         ::close(fd);
         if (error != EBUSY || (locked == 0 && attempt >= 2)) {
            errno = error;
            return -1;
         }
         if (locked != 0) {
            fd = TakeLapsed(path, flags & ~HOSTFS_O_EXCLUSIVE_LOCK, host, registry, lease);
            if (fd < 0) {
               return -1;
            }
            break;
         }
      }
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
   return Guarded(fd, HOSTFS_CALL_READ, [&] { return ::read(fd, buffer, length); });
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
   return Guarded(fd, HOSTFS_CALL_WRITE, [&] { return ::write(fd, buffer, length); });
}

off64_t HostFs_Lseek(int fd, off64_t offset, int whence) {
   return Guarded(fd, HOSTFS_CALL_SEEK, [&] { return ::lseek64(fd, offset, whence); });
}

int HostFs_Fsync(int fd) {
   return Guarded(fd, HOSTFS_CALL_FSYNC, [&] { return ::fsync(fd); });
}

int HostFs_Fstat(int fd, struct stat64 *record) {
   return Guarded(fd, HOSTFS_CALL_FSTAT, [&] { return ::fstat64(fd, record); });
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
   const std::set<std::string> watched = WatchedDirectories(registry);
   Tables &tables = GetTables();
   auto count = std::make_shared<std::atomic<int>>(0);
   std::unique_lock<std::mutex> hold(tables.lock);
   std::vector<std::string> started;
   // Each on a thread of its own too: a directory whose storage hangs holds up no renewal. A record
   // of the host's own is skipped by host; a directory of its own locks is watched twice, harmlessly.
   for (const std::string &dir : watched) {
      const std::string key = "watch " + dir;
      if (!tables.renewing.insert(key).second) {
         continue;
      }
      started.push_back(key);
      std::thread([key, dir, host, registry] {
         Watch(host, registry, dir + "/");
         Tables &tables = GetTables();
         std::lock_guard<std::mutex> hold(tables.lock);
         tables.renewing.erase(key);
         tables.renewed.notify_all();
      }).detach();
   }
   for (const std::string &entry : entries) {
      if (!tables.renewing.insert(entry).second) {
         continue;  // the last renewal of it still waits for its storage
      }
      started.push_back(entry);
      std::thread([entry, host, registry, count] {
         const bool renewed = RenewEntry(entry, host, registry);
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

void HostFs_SetTestClock(const char *host, int64_t monotonicMicros, int64_t wallMicros) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   if (host == nullptr) {
      tables.testClocks.clear();
   } else if (monotonicMicros == 0 && wallMicros == 0) {
      tables.testClocks.erase(host);
   } else {
      tables.testClocks[host] = TestClock{monotonicMicros, wallMicros};
   }
}

void HostFs_SetTestStepHook(HostFs_StepHook hook, void *context) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.stepHook = hook;
   tables.stepContext = context;
}

void HostFs_ClearErrors(void) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.rules.clear();
   tables.counted.clear();
}

}  // extern "C"
