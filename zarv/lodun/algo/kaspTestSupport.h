#pragma once

// Helpers of the balancing library's tests: dump text in and out of temporary files, and model
// references of the test package's types.

#include <cstdio>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace KaspTesting {

// An unnamed temporary file, closed with the object.
class DumpFile {
public:
   DumpFile();
   explicit DumpFile(const std::string &text);   // holding text, positioned at its start
   ~DumpFile();
   DumpFile(const DumpFile &) = delete;
   DumpFile &operator=(const DumpFile &) = delete;

   FILE *Get() const { return _file; }
   void Rewind();
   std::string Text();   // the whole content; leaves the position at the start

private:
   FILE *_file;
};

// What writer writes, as text.
template <class Writer>
std::string DumpText(const Writer &writer) {
   DumpFile file;
   writer(file.Get());
   return file.Text();
}

Brask::Ref<Pektra::MoRef> Ref(const char *typeName, const std::string &id);

// The texts "kaspLogger" wrote into the capture, in order.
std::vector<std::string> KaspLogLines(const Brask::Service::LogCapture &capture);

}  // namespace KaspTesting
