#include "platform/hostfs/hostfs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Rule {
   unsigned calls;
   int error;
   int count;  // < 0: until cleared
   int skip;  // matching calls that pass before the first failure
};

struct Tables {
   std::mutex lock;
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

}  // namespace

extern "C" {

int HostFs_Open(const char *path, int flags, mode_t mode) {
   if (Injected(path, HOSTFS_CALL_OPEN)) {
      return -1;
   }
   bool exclusive = (flags & HOSTFS_O_EXCLUSIVE_LOCK) != 0;
   int fd = ::open64(path, flags & ~HOSTFS_O_EXCLUSIVE_LOCK, mode);
   if (fd < 0) {
      return -1;
   }
   if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      errno = error;
      return -1;
   }
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.paths[fd] = path;
   return fd;
}

int HostFs_Close(int fd) {
   {
      Tables &tables = GetTables();
      std::lock_guard<std::mutex> hold(tables.lock);
      tables.paths.erase(fd);
   }
   return ::close(fd);
}

ssize_t HostFs_Read(int fd, void *buffer, size_t length) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_READ) ? -1 : ::read(fd, buffer, length);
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
   return InjectedOnDescriptor(fd, HOSTFS_CALL_WRITE) ? -1 : ::write(fd, buffer, length);
}

off64_t HostFs_Lseek(int fd, off64_t offset, int whence) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_SEEK) ? -1 : ::lseek64(fd, offset, whence);
}

int HostFs_Fsync(int fd) { return InjectedOnDescriptor(fd, HOSTFS_CALL_FSYNC) ? -1 : ::fsync(fd); }

int HostFs_Fstat(int fd, struct stat64 *record) {
   return InjectedOnDescriptor(fd, HOSTFS_CALL_FSTAT) ? -1 : ::fstat64(fd, record);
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

void HostFs_ClearErrors(void) {
   Tables &tables = GetTables();
   std::lock_guard<std::mutex> hold(tables.lock);
   tables.rules.clear();
   tables.counted.clear();
}

}  // extern "C"
