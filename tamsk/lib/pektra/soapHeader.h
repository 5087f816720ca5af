#pragma once

// The soapenv:Header of an outgoing SOAP request: the request context's entries, each written
// as an element named by its key, then, with a security token, the wsse:Security block with the
// token and, when the call is signed, a wsu:Timestamp (the request signer relies on this shape).

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/requestContext.h"

namespace Pektra {

// Writes nothing when the context has no entries and no token. The context is read without its
// lock: no other thread may change it meanwhile.
void WriteSoapHeader(RequestContext *context, const Version *version, Brask::Writer &writer);

// The UTC time text of a timestamp with milliseconds and "Z" ("2026-02-03T05:07:09.012Z"); a
// format-argument callback: Brask::FormatArg(&WriteTimestampDateTime, &dateTime).
void WriteTimestampDateTime(Brask::Writer &writer, const void *dateTime, const char *spec);

}  // namespace Pektra
