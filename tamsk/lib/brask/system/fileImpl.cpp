/*
 * Implements file and directory operations on a path that is made absolute once, when the object
 * is built. Most methods hand the stored path to the C library or to a system call and ask the
 * disk afresh, while the name methods mostly cut up the string. Listing goes from the static
 * File::ListDirectory through ListDirectoryInt to the callers' callbacks, and Find builds its
 * search on the same chain. Failures come back as false, -1, an empty Ref, an error object or an
 * exception, depending on the method, and several of them rely on errno still being untouched.
 */
#include "tamsk/lib/brask/system/fileImpl.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/file/file.h"
#include "lib/file/fileTemp.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/fileIOError.h"
#include "tamsk/lib/brask/system/processUtil.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {

namespace {

// Owns a string the C library allocated.
struct CString {
   // Stays null until a C function fills it in through its address; null reads as an empty string
   // and is harmless to free. Keep instances local and uncopied, since each one frees its text.
   char *text = nullptr;
   ~CString() { std::free(text); }
   std::string Get() const { return text ? std::string(text) : std::string(); }
};

// Cuts a path into its directory and its last component: "/a/b.tar.gz" gives "/a" and "b.tar.gz",
// "/etc" gives an empty directory and "etc".
void Split(const std::string &path, std::string &dir, std::string &base) {
   CString d, b;
   File_GetPathName(path.c_str(), &d.text, &b.text);
   dir = d.Get();
   base = b.Get();
}

// Goes through the system factory rather than building a FileImpl directly, so the result may be
// whatever File type the factory supplies.
Ref<File> MakeFile(const std::string &path) {
   Ref<File> file;
   GetSystemFactory()->CreateFile(path, &file);
   return file;
}

[[noreturn]] void ThrowInvalidArgument() { throw InvalidArgumentException(); }

}  // namespace

// Answers the number of names when the callback saw them all, the index of the name it stopped at,
// or -1 with errno set by the failed listing. Stopping on the third name answers 2.
int File::ListDirectory(const std::string &directory, const ListCallback &callback) {
   char **names = nullptr;
   int count = File_ListDirectory(directory.c_str(), &names);
   if (count < 0) {
      return -1;
   }
   // Frees the names on each way out, including a callback that throws, and puts errno back so
   // that the cleanup does not hide a value the caller wants to read.
   struct Names {
      char **names;
      int count;
      ~Names() {
         int saved = errno;
         for (int i = 0; i < count; ++i) {
            std::free(names[i]);
         }
         std::free(names);
         errno = saved;
      }
   } guard{names, count};
   for (int i = 0; i < count; ++i) {
      if (callback(names[i]) == ListDirectoryAction::Stop) {
         return i;
      }
   }
   return count;
}

// A relative path is tied to the working directory of this moment: "b" built in "/a" stays "/a/b"
// after a later chdir. If the working directory cannot be found, the path is kept as given.
FileImpl::FileImpl(const std::string &path) : _givenPath(path) {
   if (File_IsFullPath(path.c_str())) {
      SetPath(path);
      return;
   }
   CString cwd;
   cwd.text = File_Cwd(nullptr);
   SetPath(cwd.text ? cwd.Get() + "/" + path : path);
}

// The one place that changes the path, so that the directory and base name cannot drift from it.
// The given path is left alone, and IsAbsolute therefore still describes the constructor's
// argument after a rename.
void FileImpl::SetPath(const std::string &path) {
   _path = path;
   Split(_path, _dirName, _baseName);
}

bool FileImpl::Exists() { return File_Exists(_path.c_str()) != 0; }
bool FileImpl::IsDirectory() { return File_IsDirectory(_path.c_str()) != 0; }
bool FileImpl::IsSymlink() { return File_IsSymLink(_path.c_str()) != 0; }
int64_t FileImpl::GetSize() { return File_GetSize(_path.c_str()); }

DateTime FileImpl::GetModificationTime() {
   int64_t seconds = File_GetModTime(_path.c_str());
   // A failed query counts as second 0, so a missing file reports the epoch instead of an error.
   return DateTime::FromMicros(seconds < 0 ? 0 : seconds * 1000000, true);
}

std::string FileImpl::GetOwner() {
   struct stat st;
   if (::stat(_path.c_str(), &st) != 0) {
      ThrowFileIOErrno(_path, errno);
   }
   // The system may give no limit and answer -1; 1024 bytes is then the buffer size.
   long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
   std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
   struct passwd pw;
   struct passwd *found = nullptr;
   if (::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      // The name points into the local buffer, and the returned string copies it before the buffer
      // goes away.
      return found->pw_name;
   }
   // A user id without a password entry, or one whose lookup fails, is answered as its number, for
   // example "54321".
   return FormatToString("%1", static_cast<uint32_t>(st.st_uid));
}

bool FileImpl::Delete() {
   if (IsDirectory()) {
      ThrowInvalidArgument();
   }
   // This library call answers 0 for success, unlike the other deletions below, which answer
   // nonzero. A file that is already gone gives false, not an exception.
   return File_Unlink(_path.c_str()) == 0;
}

bool FileImpl::IsAbsolute() { return !_givenPath.empty() && _givenPath[0] == '/'; }

// The qualifier selects the namespace function; the bare name would find this method again.
std::string FileImpl::GetRealPath() { return System::GetRealPath(_path); }

// Works on the string alone, so a directory "/t/a.d" gives "a". In "/a/b.tar.gz" the last slash is
// at 2 and the last dot at 8, which leaves "b.tar"; "/a/.profile" gives an empty name.
std::string FileImpl::GetNameWithoutExtension() {
   size_t slash = _path.rfind('/');
   if (slash == std::string::npos) {
      return _path;
   }
   size_t dot = _path.rfind('.');
   size_t start = slash + 1;
   if (dot != std::string::npos && dot > slash) {
      return _path.substr(start, dot - start);
   }
   return _path.substr(start);
}

std::string FileImpl::GetExtension() {
   if (IsDirectory()) {
      return std::string();
   }
   size_t slash = _path.rfind('/');
   size_t dot = _path.rfind('.');
   // The dot must come after the last slash: in "/a.d/b" it belongs to the directory, so there is
   // no extension.
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      return _path.substr(dot + 1);
   }
   return std::string();
}

// Passes each name on together with the directory and the separator that joins them. A path
// already ending in a slash gets an empty separator, so "/tmp/d/" and "x" make "/tmp/d/x".
int FileImpl::ListDirectoryInt(const EntryStep &step) {
   const char *separator = !_path.empty() && _path.back() == '/' ? "" : "/";
   const std::string &directory = _path;
   return File::ListDirectory(_path, [&](const char *name) { return step(directory, separator, name); });
}

// A negative maxEntries means no limit, because the count never equals it. A path that is not a
// directory adds nothing and sets no error; a failed listing is handed back in error, not thrown.
void FileImpl::ListDirectory(long maxEntries, std::deque<Ref<File>> &out, std::unique_ptr<Exception> &error) {
   if (maxEntries == 0 || !IsDirectory()) {
      return;
   }
   long count = 0;
   int listed = ListDirectoryInt([&](const std::string &dir, const char *separator, const char *name) {
      if (*name == '\0') {
         return ListDirectoryAction::Continue;
      }
      out.push_back(MakeFile(dir + separator + name));
      return ++count == maxEntries ? ListDirectoryAction::Stop : ListDirectoryAction::Continue;
   });
   if (listed < 0) {
      error = std::make_unique<SystemException>(errno);
   }
}

bool FileImpl::CreateDirectory(bool recursive) {
   if (File_Exists(_path.c_str())) {
      // Something already in the way counts as success only when it is a directory.
      return IsDirectory();
   }
   if (recursive) {
      return File_CreateDirectoryHierarchy(_path.c_str(), nullptr) != 0;
   }
   return File_CreateDirectory(_path.c_str()) != 0;
}

// Unlike CreateDirectory this fails when the directory exists, and it gives access to the owner
// alone.
bool FileImpl::MakeDirectory() { return ::mkdir(_path.c_str(), 0700) == 0; }

bool FileImpl::DeleteDirectory() {
   if (!IsDirectory()) {
      ThrowInvalidArgument();
   }
   return File_DeleteEmptyDirectory(_path.c_str()) != 0;
}

bool FileImpl::DeleteDirectoryTree() {
   if (!IsDirectory()) {
      ThrowInvalidArgument();
   }
   return File_DeleteDirectoryTree(_path.c_str()) != 0;
}

Ref<File> FileImpl::GetParent() {
   // A top-level path has an empty directory part; its parent is the root, not the working
   // directory an empty path would turn into.
   if (_dirName.empty() && !_path.empty() && _path[0] == '/') {
      return MakeFile("/");
   }
   return MakeFile(_dirName);
}

Ref<File> FileImpl::GetChild(const std::string &name) { return MakeFile(_path + "/" + name); }

// Builds a path next to the resolved file, so the file must exist for GetRealPath to succeed. For
// "/t/a.log", the name "b" gives "/t/b", the extension "gz" alone gives "/t/a.gz", and "/abs/c"
// with "txt" gives "/abs/c.txt", as an absolute name replaces the directory.
Ref<File> FileImpl::GetSibling(const std::string &name, const std::string &extension) {
   if (name.empty() && extension.empty()) {
      ThrowInvalidArgument();
   }
   std::string dir, base;
   Split(GetRealPath(), dir, base);
   bool bareDir = dir.empty() || dir == ".";
   std::string result;
   if (!name.empty()) {
      result = name[0] == '/' || bareDir ? name : dir + "/" + name;
   } else {
      size_t dot = base.rfind('.');
      std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
      result = bareDir ? stem : dir + "/" + stem;
   }
   if (!extension.empty()) {
      result += "." + extension;
   }
   return MakeFile(result);
}

// Uses the path as the beginning of the new file's name. The empty file stays on disk after its
// descriptor is closed, and deleting it is up to the caller.
Ref<File> FileImpl::CreateTempFile() {
   CString created;
   int fd = File_MakeTemp(_path.c_str(), &created.text);
   if (fd == -1) {
      ThrowLastSystemError();
   }
   ::close(fd);
   return MakeFile(created.Get());
}

// Makes this object follow the file to its new place, whereas Move leaves this object on the old
// path and answers a new one. On failure the stored path is unchanged.
bool FileImpl::Rename(const std::string &newPath) {
   if (!File_Move(_path.c_str(), newPath.c_str(), nullptr)) {
      return false;
   }
   CString full;
   full.text = File_FullPath(newPath.c_str());
   if (full.text != nullptr) {
      SetPath(full.Get());
   } else {
      // The file did move; stand for its new place as the constructor would have made it.
      SetPath(FileImpl(newPath)._path);
   }
   return true;
}

Ref<File> FileImpl::Move(const std::string &newPath) {
   if (!File_Move(_path.c_str(), newPath.c_str(), nullptr)) {
      return Ref<File>();
   }
   return MakeFile(newPath);
}

bool FileImpl::CreateSymlink(const std::string &linkPath, bool overwrite) {
   if (::symlink(_path.c_str(), linkPath.c_str()) == 0) {
      return true;
   }
   // Only an existing entry is worth a second try; any other error would come back the same after
   // the unlink.
   if (!overwrite || errno != EEXIST) {
      return false;
   }
   ::unlink(linkPath.c_str());
   return ::symlink(_path.c_str(), linkPath.c_str()) == 0;
}

uint64_t FileImpl::GetCapacity() {
   uint64_t capacity = File_GetCapacity(_path.c_str());
   // The result is unsigned, so the failure value -1 arrives as the largest 64-bit number.
   if (capacity == static_cast<uint64_t>(-1)) {
      ThrowLastSystemError();
   }
   return capacity;
}

uint64_t FileImpl::GetFreeSpace() {
   uint64_t space = File_GetFreeSpace(_path.c_str(), true);
   if (space == static_cast<uint64_t>(-1)) {
      ThrowLastSystemError();
   }
   return space;
}

// Checks the arguments before looking at maxResults, so a bad pattern throws even when no results
// are wanted. A listing failure is thrown only if out is empty at the end; otherwise the matches
// found are kept and the error is dropped.
void FileImpl::Find(const std::vector<std::string> &patterns, int flags, long maxResults, std::vector<Ref<File>> &out) {
   if (!IsDirectory() || patterns.empty()) {
      ThrowInvalidArgument();
   }
   std::vector<boost::regex> compiled;
   compiled.reserve(patterns.size());
   auto syntax = boost::regex::perl | ((flags & FindCaseSensitive) ? 0 : boost::regex::icase);
   for (const std::string &pattern : patterns) {
      if (pattern.empty()) {
         ThrowInvalidArgument();
      }
      compiled.emplace_back(GlobToRegex(pattern), syntax);
   }
   std::unique_ptr<Exception> error;
   FindInt(compiled, flags, maxResults, out, error);
   if (error && out.empty()) {
      error->Throw();
   }
   // Reorders what was already found, so a maxResults limit has chosen its entries before this
   // step. Order inside both groups is kept, and an entry that is neither a directory nor existing
   // is left out.
   if (flags & FindDirectoriesFirst) {
      std::vector<Ref<File>> directories, files;
      for (Ref<File> &file : out) {
         if (file->IsDirectory()) {
            directories.push_back(std::move(file));
         } else if (file->Exists()) {
            files.push_back(std::move(file));
         }
      }
      out = std::move(directories);
      out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
   }
}

void FileImpl::FindInt(const std::vector<boost::regex> &patterns, int flags, long maxResults,
                       std::vector<Ref<File>> &out, std::unique_ptr<Exception> &error) {
   if (maxResults == 0) {
      return;
   }
   // Counts down to 0; a negative start does not meet 0 on the way down and so means no limit.
   long remaining = maxResults;
   auto matches = [&](const char *name) {
      for (const boost::regex &pattern : patterns) {
         // The whole name must match, so the pattern "log" does not find "catalog".
         if (boost::regex_match(name, pattern)) {
            return true;
         }
      }
      return false;
   };
   // Must run straight after a failed listing, while errno still belongs to it. Later failures do
   // not replace the first one.
   auto keepFirstError = [&] {
      if (!error) {
         error = std::make_unique<SystemException>(errno);
      }
   };

   // With neither flag set there is no need to examine the entries, so names are matched without a
   // stat call, and a File is made only for a match.
   if (!(flags & (FindRecursive | FindDirectoriesOnly))) {
      int listed = ListDirectoryInt([&](const std::string &dir, const char *separator, const char *name) {
         if (*name == '\0' || !matches(name)) {
            return ListDirectoryAction::Continue;
         }
         out.push_back(MakeFile(dir + separator + name));
         return --remaining == 0 ? ListDirectoryAction::Stop : ListDirectoryAction::Continue;
      });
      if (listed < 0) {
         keepFirstError();
      }
      return;
   }

   // Directories still to be listed, taken from the back, so the search goes deep first without
   // recursive calls. With FindDirectoriesOnly alone nothing is added, and only the starting
   // directory is listed.
   std::deque<Ref<FileImpl>> stack;
   stack.push_back(Ref<FileImpl>(this));
   // Stop ends just the current listing, so the limit has to be tested here as well.
   while (!stack.empty() && remaining != 0) {
      Ref<FileImpl> directory = std::move(stack.back());
      stack.pop_back();
      int listed = directory->ListDirectoryInt([&](const std::string &dir, const char *separator, const char *name) {
         if (*name == '\0') {
            return ListDirectoryAction::Continue;
         }
         std::string childPath = dir + separator + name;
         Ref<File> child = MakeFile(childPath);
         if (flags & FindRecursive) {
            struct stat st;
            // lstat does not follow links, so a link to a directory is not entered; this avoids
            // endless loops and listing the same tree twice. It happens before matching because a
            // directory whose own name does not match may still hold matches.
            if (::lstat(childPath.c_str(), &st) != 0) {
               int failure = errno;
               // An entry that vanished or may not be examined is passed over silently and others
               // are logged; the search goes on in both cases.
               if (failure != ENOENT && failure != EACCES) {
                  Service::Log(Service::GetDefaultLogger(), Service::kLogWarning,
                               "Ignoring bad search path '%1' : %2 (%3)", childPath, GetErrorText(failure), failure);
               }
            } else if (S_ISDIR(st.st_mode)) {
               Ref<FileImpl> sub = DynamicCast<FileImpl>(child);
               // The factory may answer another File type, and the walk needs FileImpl for
               // ListDirectoryInt.
               stack.push_back(sub ? sub : MakeRef<FileImpl>(childPath));
            }
         }
         // IsDirectory follows links, so a link to a directory is a result here although it is not
         // entered.
         if ((flags & FindDirectoriesOnly) && !child->IsDirectory()) {
            return ListDirectoryAction::Continue;
         }
         if (!matches(name)) {
            return ListDirectoryAction::Continue;
         }
         out.push_back(std::move(child));
         return --remaining == 0 ? ListDirectoryAction::Stop : ListDirectoryAction::Continue;
      });
      if (listed < 0) {
         keepFirstError();
      }
   }
}

}  // namespace Brask::System
