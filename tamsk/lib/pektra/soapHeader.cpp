/*
 * Streams the header straight into the writer in one pass, without building it in memory first.
 * The context's keys are collected in a sorted set, so entries come out in key order whatever
 * order they were set in, and each value goes through its own serialization visitor. The soapenv
 * prefix is used but not declared here, so the enclosing envelope must declare it.
 */
#include "tamsk/lib/pektra/soapHeader.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"

namespace Pektra {

namespace {

const char kHeaderStart[] = "<soapenv:Header>\n";
const char kSecurityStart[] =
   "<wsse:Security"
   " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
   " xmlns:wsse11=\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""
   " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">";
const char kSecurityEnd[] = "</wsse:Security>";
const char kHeaderEnd[] = "\n</soapenv:Header>\n";
const int64_t kDefaultLifetimeSeconds = 60;

void WriteText(Brask::Writer &writer, const char *text, size_t length) {
   writer.Write(text, static_cast<int32_t>(length));
}

template <size_t N>
void WriteConstant(Brask::Writer &writer, const char (&text)[N]) {
   // N counts the terminating zero, which must not reach the output: for "abc" N is 4 and 3
   // characters are written.
   WriteText(writer, text, N - 1);
}

}  // namespace

void WriteTimestampDateTime(Brask::Writer &writer, const void *value, const char *) {
   // The formatter hands over the place that holds the argument's pointer.
   Brask::DateTime time = **static_cast<const Brask::DateTime *const *>(value);
   // Fields are printed as they stand and followed by "Z", so a time with an offset is first
   // converted: 07:07 at +02:00 becomes 05:07.
   if (time.zoneOffset != 0) {
      time = Brask::DateTime::FromMicros(time.ToMicros(), false);
   }
   char text[40];
   int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              time.century * 100 + time.yearOfCentury, time.month, time.day, time.hour, time.minute,
                              time.second, time.milliseconds);
   WriteText(writer, text, static_cast<size_t>(length));
}

void WriteSoapHeader(RequestContext *context, const Version *version, Brask::Writer &writer) {
   Brask::Ref<RequestContext> hold(context);
   std::set<std::string> keys;
   context->GetKeys(keys);
   const AuthnInfo &authn = context->GetAuthnInfo();
   // Decided before the first write, so no empty header element is sent.
   if (keys.empty() && !authn.token) {
      return;
   }
   WriteConstant(writer, kHeaderStart);
   for (const std::string &key : keys) {
      Brask::Ref<Any> value;
      context->GetValueUnlocked(key, value);
      SoapSerializationVisitor visitor(writer, version, nullptr, key.c_str(), SoapSerializationVisitor::kWrapFaults);
      Serialize(value.GetPtr(), visitor, 0);
   }
   if (authn.token) {
      WriteConstant(writer, kSecurityStart);
      // Copied without escaping, so the token must already be well-formed XML.
      const std::string &xml = authn.token->GetXml();
      WriteText(writer, xml.data(), xml.size());
      if (authn.signingKey) {
         // A lifetime of zero stands for the default of 60 seconds.
         int64_t lifetime = authn.lifetime == 0 ? kDefaultLifetimeSeconds : authn.lifetime;
         int64_t now = Brask::System::GetClock().WallMicros();
         Brask::DateTime created(now, false);
         // Both times derive from one clock reading in microseconds, so they differ by exactly the
         // lifetime: 60 seconds add 60000000.
         Brask::DateTime expires(now + lifetime * 1000000, false);
         Brask::Format(writer, "<%1:%2><%1:%3>%4</%1:%3><%1:%5>%6</%1:%5></%1:%2>", "wsu", "Timestamp", "Created",
                       Brask::FormatArg(&WriteTimestampDateTime, &created), "Expires",
                       Brask::FormatArg(&WriteTimestampDateTime, &expires));
      }
      WriteConstant(writer, kSecurityEnd);
   }
   WriteConstant(writer, kHeaderEnd);
}

}  // namespace Pektra
