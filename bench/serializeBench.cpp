// SOAP text of 10 000 VM-like records through the serialization walk and the SOAP writer, against
// a plain string build of the same bytes by hand-written appends.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <string>

#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "wiretest/wiretestTypes.h"

namespace {

// Both builds walk the array by its length, so this one number scales the two sides together.
constexpr int kRecords = 10000;

const Pektra::Version *Target() {
   // The static is filled once, on the first call, and InitTypeSystem runs ahead of the version
   // lookup inside it. Callers can therefore ask for the version in any order.
   static const Pektra::Version *version = [] {
      Pektra::InitTypeSystem();
      return Pektra::GetVersion("wiretest.version.v1");
   }();
   return version;
}

const Pektra::DataArray<Wire::VmRecord> &Records() {
   static Brask::Ref<Pektra::DataArray<Wire::VmRecord>> records = [] {
      // Called for its side effect: the type system must be up before the managed type is looked
      // up for the references below.
      Target();
      Brask::Ref<Pektra::DataArray<Wire::VmRecord>> array(new Pektra::DataArray<Wire::VmRecord>());
      for (int i = 0; i < kRecords; ++i) {
         auto *r = new Wire::VmRecord();
         std::string n = std::to_string(i);
         // The ampersand makes the escaping work in every record: "vm-7 & co" is written as "vm-7
         // &amp; co".
         r->name = "vm-" + n + " & co";
         r->uuid = "4210" + std::to_string(100000 + i) + "-aaaa-bbbb-cccc-0000" + n;
         Pektra::MoRef::Get(r->vm, Pektra::GetManagedType<Wire::Host>(), "vm-" + n);
         // The remainders vary the values from record to record. Record 10 is on (10 % 3 is 1),
         // has 3 CPUs and 11264 MB, and is protected.
         r->powerState = i % 3 ? Wire::Mode::on : Wire::Mode::off;
         r->cpuCount = 1 + i % 8;
         r->memoryMB = 1024 * (1 + i % 16);
         r->isProtected = i % 2 == 0;
         r->disks = new Pektra::Array<std::string>({"disk-" + n + "-0", "disk-" + n + "-1"});
         array->Append(r);
      }
      return array;
   }();
   return *records;
}

// One pass over the source text, so the ampersand of an entity just written is not escaped again.
void AppendEscaped(std::string &out, const std::string &text) {
   for (char c : text) {
      switch (c) {
      case '<':
         out += "&lt;";
         break;
      case '>':
         out += "&gt;";
         break;
      case '&':
         out += "&amp;";
         break;
      case '"':
         out += "&quot;";
         break;
      case '\'':
         out += "&apos;";
         break;
      // An XML parser turns a bare carriage return into a line feed, so only a character reference
      // brings it back unchanged.
      case '\r':
         out += "&#13;";
         break;
      default:
         out += c;
      }
   }
}

// The text goes in unescaped, so callers may pass only text without markup characters; here that
// is numbers and fixed words.
void AppendElement(std::string &out, const char *name, const std::string &text) {
   out += '<';
   out += name;
   out += '>';
   out += text;
   out += "</";
   out += name;
   out += '>';
}

// The order of the appends is the field order of the output and must equal the serializer's byte
// for byte. A field added to the record, or another target version, needs the same change here or
// CheckSameText aborts.
std::string PlainBuild(const Pektra::DataArray<Wire::VmRecord> &records) {
   std::string out;
   // A record takes roughly 310 bytes, so 10 000 need about 3.1 MB and the string does not grow
   // during the build.
   out.reserve(4 * 1024 * 1024);
   out +=
      "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:tamsk25\" "
      "versionId=\"9.9\" xsi:type=\"ArrayOfVmRecord\">";
   for (uint32_t i = 0; i < records.GetLength(); ++i) {
      const Wire::VmRecord *r = records.Get(i);
      out += "<VmRecord xsi:type=\"VmRecord\"><name>";
      AppendEscaped(out, r->name);
      out += "</name><uuid>";
      AppendEscaped(out, r->uuid);
      out += "</uuid><vm type=\"HostSystem\">";
      AppendEscaped(out, r->vm->GetId());
      out += "</vm>";
      AppendElement(out, "powerState", r->powerState == Wire::Mode::on ? "on" : "off");
      AppendElement(out, "cpuCount", std::to_string(r->cpuCount));
      AppendElement(out, "memoryMB", std::to_string(r->memoryMB));
      AppendElement(out, "isProtected", r->isProtected ? "true" : "false");
      for (const std::string &disk : r->disks->GetValues()) {
         out += "<disks>";
         AppendEscaped(out, disk);
         out += "</disks>";
      }
      out += "</VmRecord>";
   }
   out += "</obj>";
   return out;
}

// Runs its comparison once per process, whichever benchmark comes first, and aborts on a
// difference so that no figures are reported for unequal work. Being called ahead of the timed
// loops, it also builds the shared records and the type system outside the measurement.
void CheckSameText() {
   static const bool checked = [] {
      if (Pektra::SerializeToString(&Records(), 4 * 1024 * 1024, Target()) != PlainBuild(Records())) {
         std::fprintf(stderr, "the two builds differ\n");
         std::abort();
      }
      return true;
   }();
   (void)checked;
}

void BM_SerializeToString(benchmark::State &state) {
   CheckSameText();
   size_t bytes = 0;
   for (auto _ : state) {
      std::string text = Pektra::SerializeToString(&Records(), 4 * 1024 * 1024, Target());
      // The text is the same in every iteration, so the last size stands for all of them in the
      // byte count below.
      bytes = text.size();
      benchmark::DoNotOptimize(text);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeToString)->Unit(benchmark::kMillisecond);

void BM_PlainStringBuild(benchmark::State &state) {
   CheckSameText();
   size_t bytes = 0;
   for (auto _ : state) {
      std::string text = PlainBuild(Records());
      bytes = text.size();
      benchmark::DoNotOptimize(text);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PlainStringBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
