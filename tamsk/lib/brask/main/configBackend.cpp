#include "tamsk/lib/brask/main/configBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/posix/fileWriterPosix.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Service {

namespace {

constexpr int32_t kDefaultBufferSize = 32768;

bool Exists(const std::string &path) {
   struct stat st;
   return ::stat(path.c_str(), &st) == 0;
}

std::string AbsolutePath(const std::string &path) {
   if (!path.empty() && path[0] == '/') {
      return path;
   }
   char cwd[PATH_MAX];
   if (::getcwd(cwd, sizeof cwd) == nullptr) {
      ThrowLastSystemError();
   }
   return std::string(cwd) + "/" + path;
}

// Forces the file's content to disk. Any descriptor of the file will do, so this also covers a
// writer that has already closed its own.
bool SyncFile(const std::string &path) {
   int fd;
   do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      return false;
   }
   bool synced = ::fsync(fd) == 0;
   int error = errno;
   ::close(fd);
   errno = error;
   return synced;
}

// So that the rename itself survives a crash. A directory that cannot be synced (some file
// systems refuse) does not fail the save: the file is already complete either way.
void SyncDirectoryOf(const std::string &path) {
   size_t slash = path.rfind('/');
   std::string directory = slash == 0 ? "/" : path.substr(0, slash);
   int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
   }
}

// The temporary file is always a new one, so a link planted at its name is never followed, and it
// has the target's permission bits from its first byte on: the contents of a file only its owner
// may read are never readable by others while they are written. A regular file left by an
// interrupted save is removed first; anything else at the name fails the save.
int CreateTemporary(const std::string &temporary, const std::string &target) {
   struct stat st;
   const bool hasTarget = ::stat(target.c_str(), &st) == 0;
   const mode_t mode = hasTarget ? (st.st_mode & 07777) : 0644;
   for (bool retried = false;; retried = true) {
      int fd;
      do {
         fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
         // The creation mode went through the umask; the target's bits are what the file keeps.
         if (hasTarget && ::fchmod(fd, mode) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw SystemException(error, "Failed to open write file " + temporary);
         }
         return fd;
      }
      const int error = errno;
      struct stat left;
      if (error == EEXIST && !retried && ::lstat(temporary.c_str(), &left) == 0 && S_ISREG(left.st_mode) &&
          ::unlink(temporary.c_str()) == 0) {
         continue;
      }
      throw SystemException(error, "Failed to open write file " + temporary);
   }
}

}  // namespace

// ----- string backend -----

void StringConfigBackend::OpenReader(Ref<Reader> &out) {
   if (_reader || _writer) {
      throw InProgressException();
   }
   Ref<StringReader> reader;
   CreateStringReader(*_text, &reader);
   _reader = reader;
   out = _reader;
}

void StringConfigBackend::OpenWriter(Ref<Writer> &out) {
   if (_reader || _writer) {
      throw InProgressException();
   }
   _writer = CreateStringWriter();
   out = _writer;
}

void StringConfigBackend::Commit() {
   if (_writer) {
      *_text = _writer->GetString();
   }
}

void StringConfigBackend::Close() {
   if (_reader) {
      _reader.Reset();
   } else {
      _writer.Reset();
   }
}

// ----- file backend -----

FileConfigBackend::FileConfigBackend(const std::string &path, int32_t bufferSize, uint32_t flags)
    : _path(AbsolutePath(path)), _flags(flags), _bufferSize(bufferSize < 0 ? kDefaultBufferSize : bufferSize) {
   if (IsCompressed()) {
      if (path.find(".gz") != std::string::npos) {
         throw InvalidArgumentException("fileName (" + path + ") contains .gz extension");
      }
      _target = _path + ".gz";
   } else {
      _target = _path;
   }
}

void FileConfigBackend::OpenReader(Ref<Reader> &out) {
   if (_reader || _writer) {
      throw InProgressException();
   }
   if (IsCompressed()) {
      std::string compressed = _path + ".gz";
      if (Exists(compressed)) {
         _reader = MakeRef<GzippedFileReader>(compressed);
         _readFromUncompressed = false;
      } else if (Exists(_path)) {
         _reader = MakeRef<GzippedFileReader>(_path);
         _readFromUncompressed = true;
      } else {
         throw SystemException(errno, "Failed to open read file " + _path);
      }
   } else {
      System::GetSystemFactory()->CreateFileReader(_path, &_reader);
   }
   out = _reader;
}

void FileConfigBackend::OpenWriter(Ref<Writer> &out) {
   if (_reader || _writer) {
      throw InProgressException();
   }
   _temporary = _target + ".tmp";
   const int fd = CreateTemporary(_temporary, _target);
   Ref<Writer> file;
   if (IsCompressed()) {
      file = MakeRef<GzippedFileWriter>(fd, _temporary);
   } else {
      Ref<System::FileWriterPosix> plain = MakeRef<System::FileWriterPosix>();
      plain->Adopt(fd, _temporary);
      file = plain;
   }
   _writer = CreateBufferedWriter(_bufferSize, file);
   out = _writer;
}

void FileConfigBackend::Commit() {
   if (!_writer) {
      throw InvalidStateException();
   }
   Ref<Writer> writer = std::move(_writer);
   writer->Close();
   writer.Reset();
   // Only a complete file on disk may take the target's place: a crash after the rename must not
   // find the new name pointing at data still in the page cache.
   if (!SyncFile(_temporary)) {
      throw SystemException(errno, "Failed to replace " + _target + " with " + _temporary);
   }
   BeforeReplace();
   if (::rename(_temporary.c_str(), _target.c_str()) != 0) {
      throw SystemException(errno, "Failed to replace " + _target + " with " + _temporary);
   }
   SyncDirectoryOf(_target);
   if (IsCompressed() && _readFromUncompressed) {
      ::unlink(_path.c_str());
      _readFromUncompressed = false;
   }
}

void FileConfigBackend::Close() {
   if (_reader) {
      _reader.Reset();
   } else {
      _writer.Reset();
   }
}

// ----- gzip streams -----

namespace {

const char *GzipErrorName(int error) {
   switch (error) {
   case Z_STREAM_END:
      return "Stream end";
   case Z_NEED_DICT:
      return "Need dict";
   case Z_STREAM_ERROR:
      return "Stream error";
   case Z_DATA_ERROR:
      return "Data error";
   case Z_MEM_ERROR:
      return "Memory error";
   case Z_BUF_ERROR:
      return "Buffer error";
   case Z_VERSION_ERROR:
      return "Version error";
   default:
      return "Unknown error";
   }
}

gzFile OpenGzip(const std::string &fileName, const char *mode, const char *failure) {
   errno = 0;
   gzFile file = ::gzopen(fileName.c_str(), mode);
   if (!file) {
      ThrowGzipError(errno != 0 ? Z_ERRNO : Z_MEM_ERROR, fileName, failure);
   }
   return file;
}

bool IsRetryable(gzFile file) {
   int error = Z_OK;
   ::gzerror(file, &error);
   return error == Z_ERRNO && (errno == EINTR || errno == EAGAIN);
}

int LastGzipError(gzFile file) {
   int error = Z_OK;
   ::gzerror(file, &error);
   return error;
}

}  // namespace

void ThrowGzipError(int error, const std::string &fileName, const std::string &text) {
   if (error == Z_ERRNO) {
      throw SystemException(errno, text + " " + fileName);
   }
   throw FileIOException(fileName, text + " " + fileName + " Zlib error " + GzipErrorName(error));
}

GzippedFileReader::GzippedFileReader(const std::string &fileName)
    : _file(OpenGzip(fileName, "rb", "Failed to open read file")), _fileName(fileName) {}

GzippedFileReader::~GzippedFileReader() { Close(); }

int32_t GzippedFileReader::Read(char *buffer, int32_t capacity) {
   if (!_file || capacity <= 0) {
      return -1;
   }
   int count = ::gzread(_file, buffer, static_cast<unsigned>(capacity));
   if (count > 0) {
      return count;
   }
   if (count == 0) {
      // zlib ends a stream cut short like a whole one and only notes it as a buffer error; a cut
      // configuration must not pass for a complete one.
      if (LastGzipError(_file) == Z_BUF_ERROR) {
         ThrowGzipError(Z_BUF_ERROR, _fileName, "Failed to read file");
      }
      return -1;
   }
   if (IsRetryable(_file)) {
      return 0;
   }
   ThrowGzipError(LastGzipError(_file), _fileName, "Failed to read file");
}

void GzippedFileReader::Close() {
   if (_file) {
      ::gzclose(_file);
      _file = nullptr;
   }
}

GzippedFileWriter::GzippedFileWriter(const std::string &fileName)
    : _file(OpenGzip(fileName, "wb1", "Failed to open write file")), _fileName(fileName) {}

GzippedFileWriter::GzippedFileWriter(int fd, const std::string &fileName) : _fileName(fileName) {
   errno = 0;
   _file = ::gzdopen(fd, "wb1");
   if (!_file) {
      const int error = errno;
      ::close(fd);
      errno = error;
      ThrowGzipError(error != 0 ? Z_ERRNO : Z_MEM_ERROR, fileName, "Failed to open write file");
   }
}

GzippedFileWriter::~GzippedFileWriter() {
   if (_file) {
      ::gzclose(_file);
   }
}

void GzippedFileWriter::Write(const char *data, int32_t length) {
   if (length < 1 || !_file) {
      return;
   }
   while (length > 0) {
      int written = ::gzwrite(_file, data, static_cast<unsigned>(length));
      if (written > 0) {
         data += written;
         length -= written;
      } else if (!IsRetryable(_file)) {
         ThrowGzipError(LastGzipError(_file), _fileName, "Failed to write file");
      }
   }
}

void GzippedFileWriter::Close() {
   if (!_file) {
      return;
   }
   gzFile file = _file;
   _file = nullptr;
   int result = ::gzclose(file);
   if (result != Z_OK) {
      ThrowGzipError(result, _fileName, "Failed to close file");
   }
}

}  // namespace Service
}  // namespace Brask
