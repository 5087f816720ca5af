// Reading 10 000 VM-like records of a stored object through the SOAP parse driver and its typed
// handlers into values, against a plain library parse of the same bytes in the same 8172-byte
// pieces with callbacks that only count.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bench/expatCountSupport.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"
#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"

namespace {

using namespace Pektra;
using namespace Pektra::SoapParse;

// An array of messages whose arguments carry a VM's facts as values typed by xsi:type (text,
// numbers, a flag, a time, a reference), in the form the SOAP value writer gives a stored array.
const std::string &Records() {
   // Built once and then handed out by reference. Both benchmarks fetch it before their loops, so
   // building it is not timed.
   static const std::string text = [] {
      std::string s =
         "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:type=\"ArrayOfLocalizableMessage\">\n";
      // The value is inserted as it stands, so the caller must pass it already escaped, as the
      // "&amp;" in the name below is.
      auto arg = [](const std::string &key, const std::string &type, const std::string &value) {
         return "<arg><key>" + key + "</key><value xsi:type=\"" + type + "\">" + value + "</value></arg>";
      };
      for (int i = 0; i < 10000; ++i) {
         std::string n = std::to_string(i);
         // The index is appended to the digits of storageBytes, so record 7 carries 42949672967,
         // too large for 32 bits. The host reference repeats after 64 records.
         s += "<LocalizableMessage><key>vm.protection.state</key>" +
              arg("name", "xsd:string", "vm-" + n + " &amp; disk") + arg("memoryMB", "xsd:int", "4096") +
              arg("storageBytes", "xsd:long", "4294967296" + n) + arg("cpuShare", "xsd:double", "0.250000") +
              arg("protected", "xsd:boolean", "true") + arg("bootTime", "xsd:dateTime", "2024-02-29T12:00:00.123Z") +
              arg("host", "ManagedObjectReference", "host-" + std::to_string(i % 64)) + "<message>vm-" + n +
              " is protected, restart priority medium</message></LocalizableMessage>\n";
      }
      return s + "</obj>";
   }();
   return text;
}

void BM_DriverAndHandlers(benchmark::State &state) {
   const std::string &text = Records();
   for (auto _ : state) {
      // Value, driver and root handler are made anew in each iteration, so their setup is part of
      // the measured time.
      Brask::Ref<Any> value;
      MissingFieldList absent;
      ExpatDriver driver(8172, 100, 0);
      driver.DeclareNamespace("xsi", kXsiNamespace);
      ObjectContextHandler root(GetVersion("pektl.version.version2"), nullptr, &value, &absent, &defaultMoRefDefaults);
      driver.PushRootHandler(&root);
      std::string messages;
      bool ok = true;
      // Stops at the first piece that fails. A text of 20000 bytes would go in as 8172, 8172 and
      // 3656 bytes.
      for (size_t offset = 0; ok && offset < text.size(); offset += 8172) {
         size_t n = std::min<size_t>(8172, text.size() - offset);
         std::memcpy(driver.GetBuffer(), text.data() + offset, n);
         ok = driver.Parse(static_cast<int32_t>(n), false, messages);
      }
      // Keeps the pairing of one GetBuffer before each Parse, here for the empty last piece that
      // ends the document.
      driver.GetBuffer();
      // The order of the tests matters: the value is cast and measured only after the final parse
      // succeeded. The 10000 must follow the loop count in Records.
      if (!ok || !driver.Parse(0, true, messages) || static_cast<Collection *>(value.GetPtr())->GetLength() != 10000) {
         state.SkipWithError(messages.c_str());
         return;
      }
      // Releasing the parsed objects is kept out of the time, as the counting parse has nothing
      // like it to release.
      state.PauseTiming();
      value = nullptr;
      state.ResumeTiming();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DriverAndHandlers)->Unit(benchmark::kMillisecond);

void BM_PlainLibraryParse(benchmark::State &state) {
   const std::string &text = Records();
   // One parser serves all iterations and is reset for each, so creating it is not timed, unlike
   // the driver above.
   XML_Parser parser = XML_ParserCreate(nullptr);
   for (auto _ : state) {
      Bench::ExpatCounts counts;
      // The counts are a new local in each iteration, so the parser has to be given them again
      // before it reads anything.
      Bench::ResetCountingParser(parser, counts);
      for (size_t offset = 0; offset < text.size(); offset += 8172) {
         size_t n = std::min<size_t>(8172, text.size() - offset);
         // Expat wants a new buffer request before each XML_ParseBuffer, since the former piece
         // has been handed over.
         void *buffer = XML_GetBuffer(parser, 8172);
         std::memcpy(buffer, text.data() + offset, n);
         XML_ParseBuffer(parser, static_cast<int>(n), XML_FALSE);
      }
      // The empty final piece tells expat that the document is complete, so that it finishes the
      // parse.
      XML_ParseBuffer(parser, 0, XML_TRUE);
      benchmark::DoNotOptimize(counts);
   }
   XML_ParserFree(parser);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainLibraryParse)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own instead of the library's macro, because the type system has to be up before a
// benchmark looks up its version.
int main(int argc, char **argv) {
   Pektra::InitTypeSystem();
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
