// Parsing a generated 10 MB document into the tree, against the bare library parse of the same
// bytes with callbacks that only count.

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "bench/expatCountSupport.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"

namespace {

// SOAP-like records: prefixed names, namespace declarations, attributes, text and entities.
const std::string &Document10MB() {
   // The text is generated on the first call and kept for the life of the process, so both
   // benchmarks parse identical bytes and neither builds them inside its timed loop.
   static const std::string text = [] {
      std::string s =
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<soapenv:Envelope xmlns:soapenv=\"urn:envelope\" xmlns:v=\"urn:vm\"><soapenv:Body>";
      // The size is tested before a record is added, so the text ends less than one record past
      // 10,485,760 bytes, plus the closing tags. Ids are all different, while host names repeat
      // after 64 records.
      for (int i = 0; s.size() < 10 * 1024 * 1024; ++i) {
         std::string n = std::to_string(i);
         s += "<v:vm id=\"vm-" + n + "\" state=\"poweredOn\"><v:name>machine &amp; " + n + "</v:name><v:host>host-" +
              std::to_string(i % 64) +
              "</v:host><v:memoryMB>4096</v:memoryMB><v:protected>true</v:protected>"
              "<v:note>restart priority medium, isolation response none</v:note></v:vm>\n";
      }
      s += "</soapenv:Body></soapenv:Envelope>";
      return s;
   }();
   return text;
}

void BM_ParseIntoTree(benchmark::State &state) {
   const std::string &text = Document10MB();
   // The pool outlives the loop, so its creation is not timed; each pass takes its own lease and
   // document handle.
   Brask::Ref<Brask::Xml::XMLParserPool> pool;
   Brask::Xml::CreateXMLParserPool(pool);
   for (auto _ : state) {
      Brask::Ref<Brask::Xml::XMLParserPool::ParserLease> lease;
      pool->Lease(lease);
      Brask::Ref<Brask::Xml::Document> doc;
      (*lease)->Parse(text, true, doc);
      benchmark::DoNotOptimize(doc->GetRootElement());
      // Dropping the tree happens with the clock stopped, so the figure covers building it and not
      // tearing it down.
      state.PauseTiming();
      doc.Reset();
      state.ResumeTiming();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseIntoTree)->Unit(benchmark::kMillisecond);

void BM_BareLibraryParse(benchmark::State &state) {
   const std::string &text = Document10MB();
   // One parser serves all passes and is reset before each one, which keeps creating and freeing
   // it out of the timing.
   XML_Parser parser = XML_ParserCreate(nullptr);
   for (auto _ : state) {
      Bench::ExpatCounts counts;
      Bench::ResetCountingParser(parser, counts);
      // The same 10240-byte chunks the tree builder feeds.
      for (size_t pos = 0; pos < text.size(); pos += 10240) {
         size_t n = std::min<size_t>(10240, text.size() - pos);
         if (XML_Parse(parser, text.data() + pos, static_cast<int>(n), XML_FALSE) == XML_STATUS_ERROR) {
            state.SkipWithError("parse failed");
         }
      }
      // The chunks above are all sent as not final; this empty final call tells the parser that
      // the document ends here, so an unclosed element would be noticed.
      XML_Parse(parser, text.data(), 0, XML_TRUE);
      benchmark::DoNotOptimize(counts.elements);
   }
   XML_ParserFree(parser);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BareLibraryParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
