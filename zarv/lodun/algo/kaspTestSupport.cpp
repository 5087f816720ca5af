#include "zarv/lodun/algo/kaspTestSupport.h"

#include <gtest/gtest.h>


namespace KaspTesting {
namespace {

class TypeSystemEnvironment : public ::testing::Environment {
public:
   void SetUp() override { Pektra::InitTypeSystem(); }
};

const auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new TypeSystemEnvironment());

}  // namespace

DumpFile::DumpFile() : _file(tmpfile()) {}

DumpFile::DumpFile(const std::string &text) : DumpFile() {
   fwrite(text.data(), 1, text.size(), _file);
   Rewind();
}

DumpFile::~DumpFile() { fclose(_file); }

void DumpFile::Rewind() {
   fflush(_file);
   rewind(_file);
}

std::string DumpFile::Text() {
   Rewind();
   std::string text;
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, _file)) > 0) {
      text.append(buffer, n);
   }
   Rewind();
   return text;
}

Brask::Ref<Pektra::MoRef> Ref(const char *typeName, const std::string &id) {
   Brask::Ref<Pektra::MoRef> out;
   Pektra::MoRef::Get(out, Pektra::GetTypeMap()->GetType(std::string("tamsk.") + typeName), id);
   return out;
}

std::vector<std::string> KaspLogLines(const Brask::Service::LogCapture &capture) {
   std::vector<std::string> lines;
   for (const auto &record : capture.Records()) {
      if (record.logger == "kaspLogger") {
         lines.push_back(record.text);
      }
   }
   return lines;
}

}  // namespace KaspTesting
