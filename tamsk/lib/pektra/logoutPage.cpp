#include "tamsk/lib/pektra/logoutPage.h"

#include <cstring>

#include "tamsk/lib/brask/main/countingWriter.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Pektra {

namespace {

const char kDocType[] =
   "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
   " \"http://www.w3.org/TR/html4/loose.dtd\">";
const char kLogoutBody[] =
   "<html>\n<head><title>Please close your browser's windows</title></head>\n<body>\n <h2>\n"
   "  Please close your browser's windows to complete the logout process.\n </h2>\n <br/>\n"
   " This may be necessary to prevent your browser from keeping login data in memory.\n</body>\n"
   "</html>\n";

}  // namespace

void SendLogoutPage(Brask::Service::Logger *logger, Brask::Http::Request *request, Brask::Http::Response *response,
                    bool isGet) {
   response->SetContentType("text/html", "");
   Brask::Ref<Brask::CountingWriter> counter;
   Brask::Writer *sink = response;
   if (!isGet) {
      counter = new Brask::CountingWriter();
      sink = counter.GetPtr();
   }
   sink->Write(kDocType, static_cast<int32_t>(std::strlen(kDocType)));
   sink->Write(kLogoutBody, static_cast<int32_t>(std::strlen(kLogoutBody)));
   if (counter) {
      response->SetContentLength(counter->GetCount());
   }
   response->Complete();
   if (logger != nullptr && logger->level >= Brask::Service::kLogTrivia) {
      Brask::Service::Log(logger, Brask::Service::kLogTrivia, "Sent OK response for %1 %2", isGet ? "GET" : "HEAD",
                          request->GetUri());
   }
}

}  // namespace Pektra
