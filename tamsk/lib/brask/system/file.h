#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask {
class Exception;
}

namespace Brask::System {

enum class ListDirectoryAction { Stop = 0, Continue = 1 };

// Flags of File::Find; other bits are ignored.
enum : int {
   FindRecursive = 0x2,
   FindCaseSensitive = 0x4,
   FindDirectoriesFirst = 0x8,
   FindDirectoriesOnly = 0x10,
};

// The framework's handle on one path. It never opens the file; questions are answered and changes
// made through the C library's file functions on the absolute path. Boolean operations answer
// false on failure and leave the reason in errno.
class File : public virtual Object {
public:
   using ListCallback = std::function<ListDirectoryAction(const char *name)>;

   virtual bool Exists() = 0;
   virtual bool IsDirectory() = 0;  // follows a symbolic link
   virtual bool IsSymlink() = 0;  // does not
   virtual int64_t GetSize() = 0;  // -1 when unknown
   virtual DateTime GetModificationTime() = 0;  // the epoch when unknown
   virtual std::string GetOwner() = 0;
   virtual bool Delete() = 0;  // InvalidArgumentException for a directory
   virtual std::string GetPath() = 0;
   virtual bool IsAbsolute() = 0;  // of the path the object was made with
   virtual std::string GetRealPath() = 0;
   virtual std::string GetName() = 0;
   virtual std::string GetNameWithoutExtension() = 0;
   virtual std::string GetExtension() = 0;
   // Up to maxEntries (negative: all) entries as new objects; a listing failure goes to error.
   virtual void ListDirectory(long maxEntries, std::deque<Ref<File>> &out, std::unique_ptr<Exception> &error) = 0;
   virtual bool CreateDirectory(bool recursive) = 0;
   virtual bool MakeDirectory() = 0;  // one mkdir with mode 0700
   virtual bool DeleteDirectory() = 0;
   virtual bool DeleteDirectoryTree() = 0;
   virtual std::string GetDirectoryPath() = 0;
   virtual Ref<File> GetParent() = 0;
   virtual Ref<File> GetChild(const std::string &name) = 0;
   // Empty strings count as absent; with neither, InvalidArgumentException.
   virtual Ref<File> GetSibling(const std::string &name, const std::string &extension) = 0;
   // A new empty file beside this one whose name begins with this one's name; removing it is the
   // caller's business.
   virtual Ref<File> CreateTempFile() = 0;
   virtual bool Rename(const std::string &newPath) = 0;
   virtual Ref<File> Move(const std::string &newPath) = 0;  // null on failure
   virtual bool CreateSymlink(const std::string &linkPath, bool overwrite) = 0;
   virtual uint64_t GetCapacity() = 0;
   virtual uint64_t GetFreeSpace() = 0;
   // Entries whose names match one of the wildcard patterns as a whole; at most maxResults
   // (negative: all) are appended to out. A listing failure is thrown only when nothing matched.
   virtual void Find(const std::vector<std::string> &patterns, int flags, long maxResults,
                     std::vector<Ref<File>> &out) = 0;

   // Hands every entry name of the directory to callback until it answers Stop. Answers -1 when
   // the directory cannot be listed (errno set), else the number of entries answered Continue.
   static int ListDirectory(const std::string &directory, const ListCallback &callback);

protected:
   virtual ~File() = default;
};

}  // namespace Brask::System
