#include "tamsk/lib/brask/system/fileRoller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/compressFile.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask::System {

struct FileRollerImpl::Pattern {
   boost::regex regex;
};

namespace {

const char kMetaCharacters[] = "[|()^$?*+{}[\\]\\\\]";
const char kCompressedSuffix[] = ".gz";

struct DirectoryEntry {
   std::string name;
   std::string path;
};

// Regular files (and anything else that is neither a directory nor a symbolic link) of a directory.
std::vector<DirectoryEntry> ListPlainEntries(const std::string &directory) {
   DIR *dir = ::opendir(directory.c_str());
   if (dir == nullptr) {
      ThrowLastSystemError();
   }
   std::vector<DirectoryEntry> entries;
   errno = 0;
   while (struct dirent *entry = ::readdir(dir)) {
      std::string name(entry->d_name);
      if (name == "." || name == "..") {
         continue;
      }
      std::string path = directory + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
         entries.push_back(DirectoryEntry{std::move(name), std::move(path)});
      }
      errno = 0;
   }
   int error = errno;
   ::closedir(dir);
   if (error != 0) {
      throw SystemException(error);
   }
   return entries;
}

// A file that is already gone counts as removed.
bool RemoveFile(const std::string &path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool EndsWith(const std::string &text, const std::string &tail) {
   return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Makes `link` point at `target`, replacing an existing link in one rename so that a reader never
// finds the link missing.
void ReplaceSymlink(const std::string &target, const std::string &link) {
   std::string temporary = link + ".tmp-link";
   ::unlink(temporary.c_str());
   if (::symlink(target.c_str(), temporary.c_str()) != 0) {
      ThrowLastSystemError();
   }
   if (::rename(temporary.c_str(), link.c_str()) != 0) {
      int error = errno;
      ::unlink(temporary.c_str());
      throw SystemException(error);
   }
}

// One process-wide FIFO of compression jobs with one runner.
// The runner is a long task of the posting thread's pool that never ends; a poster outside every
// pool (only tests defer there) gets a thread of its own instead.
class CompressionService {
public:
   void Post(Ref<FileRollerImpl> roller, int32_t number) {
      std::lock_guard<std::mutex> hold(_mutex);
      _jobs.push_back(Job{std::move(roller), number});
      if (!_started) {
         _started = true;
         if (ThreadPool *pool = ThreadPool::GetCurrent()) {
            pool->EnqueueLongTask([this] { Run(); });
         } else {
            std::thread([this] { Run(); }).detach();
         }
      }
      _wake.notify_all();
   }

   void WaitIdle() {
      std::unique_lock<std::mutex> hold(_mutex);
      _idle.wait(hold, [this] { return _jobs.empty() && !_running; });
   }

private:
   struct Job {
      Ref<FileRollerImpl> roller;
      int32_t number;
   };

   [[noreturn]] void Run() {
      for (;;) {
         Job job;
         {
            std::unique_lock<std::mutex> hold(_mutex);
            _wake.wait(hold, [this] { return !_jobs.empty(); });
            job = std::move(_jobs.front());
            _jobs.pop_front();
            _running = true;
         }
         try {
            job.roller->CompressFinished(job.number);
         } catch (...) {
            // A file that cannot be compressed is left as it is.
         }
         job.roller = nullptr;
         std::lock_guard<std::mutex> hold(_mutex);
         _running = false;
         if (_jobs.empty()) {
            _idle.notify_all();
         }
      }
   }

   std::mutex _mutex;
   std::condition_variable _wake;
   std::condition_variable _idle;
   std::deque<Job> _jobs;
   bool _started = false;
   bool _running = false;
};

CompressionService &GetCompressionService() {
   // Never destroyed: the runner may still be inside a job when the process ends.
   static CompressionService *const service = new CompressionService();
   return *service;
}

}  // namespace

std::string EscapeRollerNamePart(const std::string &text) {
   static const boost::regex meta(kMetaCharacters);
   if (boost::regex_search(text, meta)) {
      throw InvalidArgumentException(
         FormatToString("'%1' contains unexpected regex meta characters (it matches '%2')", text, kMetaCharacters));
   }
   std::string escaped;
   for (char c : text) {
      if (c == '.') {
         escaped += '\\';
      }
      escaped += c;
   }
   return escaped;
}

void WaitForLogCompression() { GetCompressionService().WaitIdle(); }

FileRollerImpl::FileRollerImpl(const std::string &directory, const std::string &baseName, const std::string &separator,
                               const std::string &suffix, const std::string &fileMode, int32_t maxFiles,
                               int32_t compressionLevel, uint32_t modeBits)
    : _directory(directory),
      _baseName(baseName),
      _separator(separator),
      _suffix(suffix),
      _maxFiles(maxFiles),
      _compressionLevel(compressionLevel),
      _modeBits(modeBits),
      _linkPath(directory + "/" + baseName + suffix),
      _fileMode(fileMode) {
   std::string text = std::string("^") + EscapeRollerNamePart(baseName) + EscapeRollerNamePart(separator) +
                      "([1-9]\\d*)" + EscapeRollerNamePart(suffix) + "(" + EscapeRollerNamePart(kCompressedSuffix) +
                      ")?$";
   auto pattern = std::make_shared<Pattern>();
   pattern->regex.assign(text);
   if (pattern->regex.mark_count() != 2) {
      throw InvalidArgumentException(
         FormatToString("Regular expression '%1' contains %2 subexpressions, expected 2 subexpressions.", text,
                        static_cast<uint64_t>(pattern->regex.mark_count())));
   }
   _pattern = std::move(pattern);
   if (maxFiles < 1 && maxFiles != -1) {
      throw InvalidArgumentException(FormatToString("Invalid value for the maximum number of files: %1", maxFiles));
   }
   struct stat st;
   if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw InvalidArgumentException("'" + directory + "' is not a directory");
   }
   for (const DirectoryEntry &entry : ListPlainEntries(directory)) {
      int32_t number = MatchName(entry.name);
      if (number > 0) {
         _retained.push_back(Retained{entry.path, number});
         _lastNumber = std::max(_lastNumber, number);
      }
   }
   _nextNumber = _lastNumber;
   _finishedNumber = _lastNumber;
}

FileRollerImpl::~FileRollerImpl() = default;

std::string FileRollerImpl::GetNumberedPath(int32_t number) const {
   return _directory + "/" + _baseName + _separator + std::to_string(number) + _suffix;
}

int32_t FileRollerImpl::GetLastNumber() {
   LockHolder<FileRollerImpl> hold(*this);
   return _lastNumber;
}

int32_t FileRollerImpl::MatchName(const std::string &name) const {
   boost::smatch match;
   if (!boost::regex_match(name, match, _pattern->regex)) {
      return 0;
   }
   try {
      return std::stoi(match[1].str());
   } catch (const std::exception &) {
      return 0;  // more digits than a number holds
   }
}

int32_t FileRollerImpl::NextNumber() {
   LockHolder<FileRollerImpl> hold(*this);
   _nextNumber = _lastNumber + 1;
   return _nextNumber;
}

int32_t FileRollerImpl::CurrentLocked() const { return std::max(_lastNumber, _nextNumber.load()); }

bool FileRollerImpl::InWindow(int32_t number, int32_t current) const {
   if (_maxFiles == -1) {
      return true;
   }
   int32_t lowest = current > _maxFiles ? current - _maxFiles + 1 : 1;
   return number >= lowest && number <= current;
}

void FileRollerImpl::NextWriter(Ref<Writer> *out) {
   int32_t number = NextNumber();
   Ref<Writer> writer;
   GetSystemFactory()->CreateFileWriter(GetNumberedPath(number), _fileMode, false, &writer);
   LockHolder<FileRollerImpl> hold(*this);
   _finishedNumber = _lastNumber;
   _lastNumber = number;
   RetainLocked(number);
   *out = std::move(writer);
}

void FileRollerImpl::OpenNextFile(int *fd) {
   int32_t number = NextNumber();
   std::string path = GetNumberedPath(number);
   int opened;
   do {
      opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   } while (opened < 0 && errno == EINTR);
   if (opened < 0) {
      ThrowLastSystemError();
   }
   LockHolder<FileRollerImpl> hold(*this);
   _finishedNumber = _lastNumber;
   _lastNumber = number;
   RetainLocked(number);
   *fd = opened;
}

void FileRollerImpl::RetainLocked(int32_t number) {
   // Every file handed out is recorded here, whichever clean-up ends its roll (or none, when the
   // caller failed before finishing it): the deferred clean-up removes only what it finds here, so
   // a file whose roll was cleaned up off the pool (the first one, made at start-up) stayed for good.
   _retained.push_back(Retained{GetNumberedPath(number), number});
}

void FileRollerImpl::PruneRetainedLocked(int32_t current) {
   for (auto it = _retained.begin(); it != _retained.end();) {
      if (!InWindow(it->number, current) && RemoveFile(it->path) && RemoveFile(it->path + kCompressedSuffix)) {
         it = _retained.erase(it);
      } else {
         ++it;
      }
   }
}

void FileRollerImpl::FinishRoll() {
   int32_t current;
   {
      LockHolder<FileRollerImpl> hold(*this);
      current = _lastNumber;
   }
   if ((_modeBits & kRollerKeepLink) != 0 && current > 0) {
      ReplaceSymlink(GetNumberedPath(current), _linkPath);
   }
   if ((_modeBits & kRollerNeverDefer) == 0 && ThreadPool::IsPoolThread()) {
      DeferredCleanUp();
   } else {
      Purge();
   }
}

void FileRollerImpl::Purge() {
   for (const DirectoryEntry &entry : ListPlainEntries(_directory)) {
      int32_t number = MatchName(entry.name);
      if (number == 0) {
         continue;
      }
      int32_t current;
      bool keep;
      {
         LockHolder<FileRollerImpl> hold(*this);
         current = CurrentLocked();
         keep = InWindow(number, current);
      }
      if (!keep) {
         RemoveFile(entry.path);
      } else if ((_modeBits & kRollerCompress) != 0 && number != current && !EndsWith(entry.name, kCompressedSuffix)) {
         CompressFile(entry.path, entry.path + kCompressedSuffix, _compressionLevel);
      }
   }
   LockHolder<FileRollerImpl> hold(*this);
   PruneRetainedLocked(CurrentLocked());
}

void FileRollerImpl::DeferredCleanUp() {
   int32_t finished;
   {
      LockHolder<FileRollerImpl> hold(*this);
      PruneRetainedLocked(CurrentLocked());
      finished = _finishedNumber;
   }
   if ((_modeBits & kRollerCompress) != 0 && finished > 0 && InWindow(finished, GetLastNumber())) {
      GetCompressionService().Post(Ref<FileRollerImpl>(this), finished);
   }
}

void FileRollerImpl::CompressFinished(int32_t number) {
   std::string path = GetNumberedPath(number);
   struct stat st;
   if (::stat(path.c_str(), &st) != 0) {
      return;  // already compressed or removed
   }
   CompressFile(path, path + kCompressedSuffix, _compressionLevel);
   if (_maxFiles != -1 && number + _maxFiles <= _nextNumber.load()) {
      RemoveFile(path + kCompressedSuffix);
   }
}

}  // namespace Brask::System
