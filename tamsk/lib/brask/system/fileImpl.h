/*
 * Declares the File implementation that keeps one path together with the directory and base name
 * cut from it. Name queries answer from these strings, while the other operations go to the disk
 * at each call. The private listing step is shared by ListDirectory and the search in FindInt,
 * which can call it on other FileImpl objects as it walks down.
 */
#pragma once

#include <boost/regex.hpp>

#include "tamsk/lib/brask/system/file.h"

namespace Brask::System {

class FileImpl : public File, public ObjectImpl {
public:
   explicit FileImpl(const std::string &path);

   std::string ToString() const override { return _path; }

   bool Exists() override;
   bool IsDirectory() override;
   bool IsSymlink() override;
   int64_t GetSize() override;
   DateTime GetModificationTime() override;
   std::string GetOwner() override;
   bool Delete() override;
   std::string GetPath() override { return _path; }
   // Tells whether the path given to the constructor began with a slash, not whether the stored
   // one does.
   bool IsAbsolute() override;
   std::string GetRealPath() override;
   std::string GetName() override { return _baseName; }
   std::string GetNameWithoutExtension() override;
   std::string GetExtension() override;
   void ListDirectory(long maxEntries, std::deque<Ref<File>> &out, std::unique_ptr<Exception> &error) override;
   bool CreateDirectory(bool recursive) override;
   bool MakeDirectory() override;
   bool DeleteDirectory() override;
   bool DeleteDirectoryTree() override;
   std::string GetDirectoryPath() override { return _dirName; }
   Ref<File> GetParent() override;
   Ref<File> GetChild(const std::string &name) override;
   Ref<File> GetSibling(const std::string &name, const std::string &extension) override;
   Ref<File> CreateTempFile() override;
   bool Rename(const std::string &newPath) override;
   Ref<File> Move(const std::string &newPath) override;
   bool CreateSymlink(const std::string &linkPath, bool overwrite) override;
   uint64_t GetCapacity() override;
   uint64_t GetFreeSpace() override;
   void Find(const std::vector<std::string> &patterns, int flags, long maxResults,
             std::vector<Ref<File>> &out) override;

   // Takes compiled patterns and reports the first listing failure in error instead of throwing,
   // leaving Find to decide whether it matters.
   void FindInt(const std::vector<boost::regex> &patterns, int flags, long maxResults, std::vector<Ref<File>> &out,
                std::unique_ptr<Exception> &error);

private:
   using EntryStep =
      std::function<ListDirectoryAction(const std::string &directory, const char *separator, const char *name)>;
   // Returns what File::ListDirectory returns: a count, the stopping index, or -1 with errno set.
   int ListDirectoryInt(const EntryStep &step);
   void SetPath(const std::string &path);

   std::string _path;
   // Derived from _path by SetPath; assigning either alone would break the match between them.
   std::string _dirName;
   std::string _baseName;
   std::string _givenPath;
};

}  // namespace Brask::System
