#pragma once

// The text dump format's readers and the dump files' housekeeping.
//
// Readers never trust the file: every scan reports whether the whole format matched, numbers out of
// the range of their field do not match, and counts are checked against what is left of the file.

#include <cstdint>
#include <cstdio>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

class KaspOptions;

namespace KaspDump {

constexpr const char *kEmptyString = "EMPTY_STRING";
constexpr const char *kNullMoRef = "NULL_MOREF";

// scanf-like matching: a blank in the format skips any run of white space (also none); other
// characters match themselves. Conversions: %d int32_t, %u uint32_t, %ld int64_t, %lu uint64_t,
// %zu size_t, %f and %lf double. True only when everything matched.
bool Scan(FILE *file, const char *format, ...);

// Reads a count written with "%zu" or "%d" and rejects one that is negative or larger than the
// bytes left in the file (every element takes at least one byte).
bool ScanCount(FILE *file, const char *format, size_t &count);

// The bytes from the current position to the end (SIZE_MAX when the stream cannot tell).
size_t BytesLeft(FILE *file);

// Skips spaces and tabs on the current line only, so that an empty field before a line read never
// makes the reader take the next line.
void SkipBlanks(FILE *file);

// One blank-delimited word of at most 255 characters and the blanks after it; "EMPTY_STRING" is
// the empty string. False when there is no word.
bool ReadToken(FILE *file, std::string &out);
// The rest of the current line, at most 255 characters, without "\n" or "\r\n"; "EMPTY_STRING" is
// the empty string. False at the end of the file.
bool ReadLine(FILE *file, std::string &out);
// ReadLine without the "EMPTY_STRING" rule.
bool ReadRawLine(FILE *file, std::string &out);
// A reference written as "type:id" (token or rest of line); "NULL_MOREF", text without a colon and
// types other than the four the model knows give no reference.
bool ReadMoRef(FILE *file, Brask::Ref<Pektra::MoRef> &out, bool atEndOfLine);

// The text form writers use.
const char *StringOrEmpty(const std::string &text);
std::string MoRefText(const Pektra::MoRef *ref);

// Deletes matching files oldest first until the total of their sizes (rounded up to 4096) is
// within limit; the newest is never deleted. False when a deletion fails.
bool TrimDirectory(const std::string &directory, const std::string &pattern, uint64_t limit);

}  // namespace KaspDump

// Keeps the dump directory of path within the DumpSpace option's megabytes.
void KaspEnforceDumpSpace(const std::string &dumpPath, const KaspOptions &options);
