#include "tamsk/lib/brask/system/compressFile.h"

#include <zlib.h>

#include <cerrno>
#include <memory>

#include "lib/file/file.h"
#include "lib/file/fileIO.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask::System {

namespace {

constexpr size_t kBufferSize = 49152;
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;

}  // namespace

std::string TransformFile(const std::string &source, const std::string &destination, const std::string &operation,
                          const FileTransformation &transformation) {
   const int64_t start = GetClock().WallMicros();

   FileIODescriptor in;
   FileIO_Invalidate(&in);
   FileIOResult result = FileIO_Open(&in, source.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN);
   if (result != FILEIO_SUCCESS) {
      return FormatToString("Couldn't open source file %1 for %2: %3, giving up %2.\n", source, operation,
                            static_cast<int32_t>(result));
   }
   const std::string part = destination + ".part";
   FileIODescriptor out;
   FileIO_Invalidate(&out);
   result = FileIO_Open(&out, part.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_EMPTY);
   if (result != FILEIO_SUCCESS) {
      FileIO_Close(&in);
      return FormatToString("Couldn't open destination file %1 for %2: %3, giving up %2.\n", part, operation,
                            static_cast<int32_t>(result));
   }

   std::string report = transformation(&in, &out);
   FileIO_Close(&in);
   if (FileIO_Close(&out) != FILEIO_SUCCESS) {
      int error = errno;
      report +=
         FormatToString("Failed to cleanly close the destination file: %1 = %2\n", error, SystemErrorText(error));
   }
   if (!report.empty()) {
      if (File_Unlink(part.c_str()) != 0) {
         report += FormatToString("Failed to delete destination file during %1.\n", operation);
      }
      return report;
   }
   // The source goes only once the result is in place: a failed move keeps the only copy of the log.
   if (!File_Move(part.c_str(), destination.c_str(), nullptr)) {
      report += FormatToString("Failed to rename intermediary file %1 to %2.\n", part, destination);
      if (File_Unlink(part.c_str()) != 0) {
         report += FormatToString("Failed to delete intermediary file %1 during %2.\n", part, operation);
      }
      return report;
   }
   if (File_Unlink(source.c_str()) != 0) {
      // The source stays, so the copy is dropped: one file per log, as before the operation.
      report += FormatToString("Failed to delete original file during %1.\n", operation);
      if (File_Unlink(destination.c_str()) != 0) {
         report += FormatToString("Failed to delete intermediary file %1 during %2.\n", destination, operation);
      }
      return report;
   }
   const int64_t elapsedMillis = (GetClock().WallMicros() - start) / 1000;
   return report + FormatToString("%1 of %2 to %3 took %4 ms\n", operation, source, destination, elapsedMillis);
}

std::string DeflateFile(int32_t level, FileIODescriptor *source, FileIODescriptor *destination) {
   if (level == -1) {
      level = 9;
   }
   if (static_cast<uint32_t>(level) > 9) {
      return FormatToString("Invalid compression level %1, must be between 0 and 9\n", level);
   }
   std::unique_ptr<unsigned char[]> input(new unsigned char[kBufferSize]);
   std::unique_ptr<unsigned char[]> output(new unsigned char[kBufferSize]);
   z_stream stream{};
   int status = deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
   if (status != Z_OK) {
      return FormatToString("Deflate init failed with error: %1, giving up on compression.", status);
   }
   int flush = Z_NO_FLUSH;
   while (flush != Z_FINISH) {
      size_t read = 0;
      FileIOResult result = FileIO_Read(source, input.get(), kBufferSize, &read);
      if (result != FILEIO_SUCCESS && result != FILEIO_EOF) {
         deflateEnd(&stream);
         return FormatToString("Failed to read data from file: %1, giving up on compression.",
                               static_cast<int32_t>(result));
      }
      flush = read == 0 ? Z_FINISH : Z_NO_FLUSH;
      stream.next_in = input.get();
      stream.avail_in = static_cast<uInt>(read);
      do {
         stream.next_out = output.get();
         stream.avail_out = static_cast<uInt>(kBufferSize);
         deflate(&stream, flush);
         size_t produced = kBufferSize - stream.avail_out;
         size_t written = 0;
         result = FileIO_Write(destination, output.get(), produced, &written);
         if (result != FILEIO_SUCCESS) {
            deflateEnd(&stream);
            return FormatToString("Failed to write to compressed file: %1, giving up on compression.",
                                  static_cast<int32_t>(result));
         }
         if (written < produced) {
            deflateEnd(&stream);
            return "Failed to write every byte to compressed file, giving up on compression.";
         }
      } while (stream.avail_out == 0);
   }
   deflateEnd(&stream);
   return std::string();
}

std::string CompressFile(const std::string &source, const std::string &destination, int32_t level) {
   return TransformFile(source, destination, "compression",
                        [level](FileIODescriptor *in, FileIODescriptor *out) { return DeflateFile(level, in, out); });
}

}  // namespace Brask::System
