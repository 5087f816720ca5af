#pragma once

// Numbered log files in one directory (base name, separator, number, suffix) with a symbolic link
// named after the base name alone pointing at the newest one. The roller hands out the next file
// and, once the caller has closed the previous one, prunes the files outside the keep window and
// compresses the finished ones.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask::System {

// Bits of the roller's mode word.
enum FileRollerMode : uint32_t {
   kRollerCompress = 1,  // compress finished files to ".gz"
   kRollerKeepLink = 2,  // keep the link to the newest file
   kRollerNeverDefer = 4,  // clean up on the calling thread even on a pool thread
};

class FileRoller : public virtual Object {
public:
   // The next numbered file, created empty, as an open descriptor (0600) that the caller owns.
   virtual void OpenNextFile(int *fd) = 0;
   // The next numbered file, created empty, as a writer.
   virtual void NextWriter(Ref<Writer> *out) = 0;
   // To be called once the file handed out before the newest one has been closed: moves the link
   // to the newest file, removes files that left the keep window and compresses closed files.
   // Nothing is compressed or removed before this call, so no record goes into a vanished file.
   virtual void FinishRoll() = 0;

protected:
   ~FileRoller() = default;
};

class FileRollerImpl : public FileRoller, public LockableObjectImpl {
public:
   // InvalidArgumentException for a bad name part, a bad maxFiles or a missing directory.
   FileRollerImpl(const std::string &directory, const std::string &baseName, const std::string &separator,
                  const std::string &suffix, const std::string &fileMode, int32_t maxFiles, int32_t compressionLevel,
                  uint32_t modeBits);
   ~FileRollerImpl() override;

   void OpenNextFile(int *fd) override;
   void NextWriter(Ref<Writer> *out) override;
   void FinishRoll() override;

   // Numbered file n: directory/base + separator + n + suffix.
   std::string GetNumberedPath(int32_t number) const;
   const std::string &GetLinkPath() const noexcept { return _linkPath; }
   int32_t GetLastNumber();
   // The number of a roller file name (compressed or not), or 0 when the name is none.
   int32_t MatchName(const std::string &name) const;

   // Background job: compresses file `number` and drops the result when it left the window meanwhile.
   void CompressFinished(int32_t number);

private:
   // The compiled name pattern, kept out of this header.
   struct Pattern;
   struct Retained {
      std::string path;
      int32_t number;
   };

   int32_t NextNumber();
   bool InWindow(int32_t number, int32_t current) const;
   int32_t CurrentLocked() const;
   void Purge();
   void DeferredCleanUp();
   void RetainLocked(int32_t number);
   // Removes the recorded files that left the keep window; those that cannot be removed stay recorded.
   void PruneRetainedLocked(int32_t current);

   std::list<Retained> _retained;
   std::string _directory;
   std::string _baseName;
   std::string _separator;
   std::string _suffix;
   int32_t _maxFiles;
   int32_t _compressionLevel;
   uint32_t _modeBits;
   int32_t _lastNumber = 0;
   std::atomic<int32_t> _nextNumber{0};
   // The number handed out before the newest one: the file FinishRoll treats as just closed.
   int32_t _finishedNumber = 0;
   std::string _linkPath;
   std::shared_ptr<const Pattern> _pattern;
   std::string _fileMode;
};

// Escapes a name part for the roller's pattern: every "." gets a backslash; any other regular
// expression meta character is refused with InvalidArgumentException.
std::string EscapeRollerNamePart(const std::string &text);

// Blocks until the background compression service has run every job posted so far.
void WaitForLogCompression();

}  // namespace Brask::System
