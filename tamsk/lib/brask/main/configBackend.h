#pragma once

// Where a configuration document comes from and goes to: a caller's string, or a file (plain or
// gzip-compressed) that is replaced whole on every save.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

typedef struct gzFile_s *gzFile;

namespace Brask {
namespace Service {

// At most one stream is open at a time: a reader or a writer; opening a second throws
// InProgressException. The backend keeps its own reference to the open stream until Close.
class ConfigBackend : public virtual Object {
public:
   virtual void OpenReader(Ref<Reader> &out) = 0;
   virtual void OpenWriter(Ref<Writer> &out) = 0;
   // Makes what was written the stored document.
   virtual void Commit() = 0;
   // Drops the open reader, or else the open writer.
   virtual void Close() = 0;

protected:
   ~ConfigBackend() = default;
};

// Over a string that the caller keeps alive as long as the configuration.
class StringConfigBackend : public ConfigBackend, public ObjectImpl {
public:
   explicit StringConfigBackend(std::string *text) : _text(text) {}

   void OpenReader(Ref<Reader> &out) override;
   void OpenWriter(Ref<Writer> &out) override;
   void Commit() override;
   void Close() override;

private:
   std::string *_text;
   Ref<Reader> _reader;
   Ref<StringWriter> _writer;
};

// A file written through a temporary file (target + ".tmp") that takes the target's place only
// once it is complete and on disk, so a failed or interrupted save leaves the old file as it was.
class FileConfigBackend : public ConfigBackend, public ObjectImpl {
public:
   static constexpr uint32_t kCompact = 1;
   static constexpr uint32_t kCompressed = 2;

   // A negative buffer size gives 32768; a relative path is taken from the current directory.
   // Compressed mode keeps the file as path + ".gz" (the path itself may not contain ".gz") and
   // still reads a plain file at the path, which the next save then replaces by the compressed one.
   FileConfigBackend(const std::string &path, int32_t bufferSize, uint32_t flags);

   void OpenReader(Ref<Reader> &out) override;
   void OpenWriter(Ref<Writer> &out) override;
   void Commit() override;
   void Close() override;

   const std::string &GetPath() const { return _path; }
   const std::string &GetTarget() const { return _target; }

protected:
   // Called once the temporary file is complete and on disk, right before it replaces the target.
   virtual void BeforeReplace() {}

private:
   bool IsCompressed() const { return (_flags & kCompressed) != 0; }

   std::string _path;
   std::string _target;
   std::string _temporary;
   Ref<Reader> _reader;
   Ref<Writer> _writer;
   uint32_t _flags;
   bool _readFromUncompressed = false;
   int32_t _bufferSize;
};

// zlib reads a file that is not compressed as it is.
class GzippedFileReader : public Reader, public ObjectImpl {
public:
   explicit GzippedFileReader(const std::string &fileName);
   ~GzippedFileReader() override;

   int32_t Read(char *buffer, int32_t capacity) override;
   void Close() override;

private:
   gzFile _file = nullptr;
   std::string _fileName;
};

// Compression level 1.
class GzippedFileWriter : public Writer, public ObjectImpl {
public:
   explicit GzippedFileWriter(const std::string &fileName);
   // Over a descriptor open for writing, which the writer then owns; `fileName` names it in errors.
   GzippedFileWriter(int fd, const std::string &fileName);
   ~GzippedFileWriter() override;

   void Write(const char *data, int32_t length) override;
   // Writes the gzip trailer; a second Close does nothing.
   void Close() override;

private:
   gzFile _file = nullptr;
   std::string _fileName;
};

// Z_ERRNO (-1) gives SystemException for errno, "<text> <file>"; any other zlib error
// FileIOException with the reason "<text> <file> Zlib error <name of the error>".
[[noreturn]] void ThrowGzipError(int error, const std::string &fileName, const std::string &text);

}  // namespace Service
}  // namespace Brask
