#pragma once

// Compression of rolled log files. Nothing is thrown or logged here: every outcome is a report
// text for the caller to log.

#include <cstdint>
#include <functional>
#include <string>

struct FileIODescriptor;

namespace Brask::System {

// (open source, open destination) -> error text, empty on success.
using FileTransformation = std::function<std::string(FileIODescriptor *source, FileIODescriptor *destination)>;

// Transforms source into destination + ".part"; only when that worked is the result moved to the
// destination, and only then is the source deleted, so a reader never sees a partial file under
// that name and a failed move keeps the source (the ".part" file is removed). A source that cannot
// be deleted stays, and the result is removed again.
// The report is "<op> of <src> to <dst> took <n> ms\n" on success, the failures otherwise.
std::string TransformFile(const std::string &source, const std::string &destination, const std::string &operation,
                          const FileTransformation &transformation);

// gzip of one open file into another, level 0 to 9 (-1 is 9), in fixed 48 KiB buffers.
std::string DeflateFile(int32_t level, FileIODescriptor *source, FileIODescriptor *destination);

std::string CompressFile(const std::string &source, const std::string &destination, int32_t level);

}  // namespace Brask::System
