/*
 * Turns the "brask/http" view of the configuration into the values that an HttpSvcConfig hands
 * out. The constructor does all the reading in one pass, and each setting falls back to its
 * default when its key, the view or the whole configuration is absent. Client patterns are
 * compiled once into AgentPattern objects, and security headers go through an enable switch and a
 * validator before they are kept as name and value pairs. The response buffer size is the
 * exception: it lives in a process-wide atomic, not in the object.
 */
#include "tamsk/lib/brask/http/httpSvcConfig.h"

#include <atomic>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/service.h"

namespace Brask {
namespace Http {
namespace {

// Shared by the whole process, so a service built with "buffersize" changes it for the others too,
// and one built without the key leaves the last value standing. It is atomic because readers take
// no lock.
std::atomic<int32_t> gResponseBufferSize{16344};

// The order here is the order in which the headers are kept and sent. The second string of an
// entry is the stem of its configuration keys, and the flag applies to all five entries alike.
std::vector<SecurityHeader> SecurityHeaders(bool on) {
   return {
      {"X-Frame-Options", "XFrameOptions", on, "DENY",
       [](const std::string &v) { return v == "DENY" || v == "SAMEORIGIN" || StartsWith(v, "ALLOW-FROM "); }},
      {"X-Content-Type-Options", "XContentTypeOptions", on, "nosniff",
       [](const std::string &v) { return v == "nosniff"; }},
      {"Content-Security-Policy", "ContentSecurityPolicy", on, "block-all-mixed-content",
       [](const std::string &) { return true; }},
      {"Strict-Transport-Security", "StrictTransportSecurity", on, "max-age=31536000",
       [](const std::string &v) { return StartsWith(v, "max-age"); }},
      {"X-XSS-Protection", "XXSSProtection", on, "1",
       [](const std::string &v) {
          // The first three forms must match exactly, while the report form is checked by its
          // prefix only, since a free address follows it.
          return v == "0" || v == "1" || v == "1; mode=block" || StartsWith(v, "1; report=");
       }},
   };
}

template <class... A>
void Info(Service::Logger *logger, const char *format, const A &...args) {
   if (logger->level >= Service::kLogInfo) {
      Service::Log(logger, Service::kLogInfo, format, args...);
   }
}

}  // namespace

// The object comes from plain new because the constructor is private, out of reach for
// std::make_shared.
std::shared_ptr<AgentPattern> AgentPattern::Compile(const std::string &pattern) {
   std::shared_ptr<AgentPattern> compiled(new AgentPattern());
   if (regcomp(&compiled->_regex, pattern.c_str(), REG_EXTENDED) != 0) {
      return nullptr;
   }
   // Set only after regcomp succeeded, so that the destructor never passes regfree an expression
   // that was not compiled.
   compiled->_compiled = true;
   return compiled;
}

AgentPattern::~AgentPattern() {
   if (_compiled) {
      regfree(&_regex);
   }
}

// Compares the offsets of the one match with the text's bounds. With the pattern
// "Velmor-(client|tool)/[0-9]+", the text "Velmor-tool/12 extra" matches from 0 to 14 but is 20
// long, so the answer is false.
bool AgentPattern::MatchesWhole(const std::string &text) const {
   regmatch_t match;
   if (regexec(&_regex, text.c_str(), 1, &match, 0) != 0) {
      return false;
   }
   // The leftmost-longest match covers the whole text exactly when some match does.
   return match.rm_so == 0 && static_cast<size_t>(match.rm_eo) == text.size();
}

std::vector<SecurityHeader> GetDefaultSecurityHeaders() { return SecurityHeaders(false); }

std::vector<SecurityHeader> GetAllSecurityHeaders() { return SecurityHeaders(true); }

int32_t GetResponseBufferSize() { return gResponseBufferSize.load(); }

void SetResponseBufferSize(int32_t bytes) { gResponseBufferSize.store(bytes); }

// The logger is settled first, since every reading step below logs through it.
HttpSvcConfig::HttpSvcConfig(Service::Config *config, const std::vector<SecurityHeader> &headers,
                             Service::Logger *logger)
    : _logger(logger ? logger : Service::GetDefaultLogger()) {
   // Without an application the configuration stays null, the view stays empty, and every setting
   // keeps its default.
   if (config == nullptr && Service::GetApp() != nullptr) {
      config = Service::GetApp()->GetConfig();
   }
   Ref<Service::Config::View> view;
   if (config != nullptr) {
      config->GetView("brask/http", view);
   }
   // A borrowed pointer, null when there is no view; the Ref above keeps the view alive until the
   // constructor ends.
   Service::Config::View *v = view.GetPtr();
   ReadTimeout(v, "readTimeoutMs", _readTimeout);
   ReadTimeout(v, "writeTimeoutMs", _writeTimeout);
   ReadTimeout(v, "authenticatedReadTimeoutMs", _authenticatedReadTimeout);
   ReadTimeout(v, "authenticatedWriteTimeoutMs", _authenticatedWriteTimeout);
   int32_t bufferSize;
   if (v && v->GetInt("buffersize", bufferSize)) {
      SetResponseBufferSize(bufferSize);
      Info(_logger.GetPtr(), "Setting buffer size to %1", bufferSize);
   }
   if (v && v->GetLong("delayAcceptHttpConnSec", _acceptRetryDelay)) {
      Info(_logger.GetPtr(), "In case of an error, the next AcceptHttpConn will be delaied with %1", _acceptRetryDelay);
   }
   _nonChunkingAgents = ReadPattern(v, "nonChunkingAgents");
   _agentsNeedingContentLength = ReadPattern(v, "agentsNeedingContentLength");
   if (v) {
      v->GetLong("maxBufferedResponseBytes", _maxBufferedResponseBytes);
   }
   Info(_logger.GetPtr(), "Max buffered response size is %1 bytes", _maxBufferedResponseBytes);
   if (v && v->GetInt("maxConnections", _maxConnections)) {
      Info(_logger.GetPtr(), "Setting maxConnections to %1", _maxConnections);
   }
   ReadSecurityHeaders(v, headers);
}

// Leaves the target at its default when the key is missing. Positive values are scaled from
// milliseconds to microseconds, so 250 becomes 250000, while 0 and negative values are stored as
// they are: -1 stays -1 and is logged as disabled.
void HttpSvcConfig::ReadTimeout(Service::Config::View *view, const char *key, int64_t &target) {
   int32_t ms;
   if (view == nullptr || !view->GetInt(key, ms)) {
      return;
   }
   // The cast comes before the multiplication because 3000000 ms, for one, is 3000000000
   // microseconds and would overflow 32 bits.
   target = ms >= 1 ? static_cast<int64_t>(ms) * 1000 : ms;
   Info(_logger.GetPtr(), "Setting %1 to %2 %3", key, ms, ms < 0 ? "disabled" : "ms");
}

// Null stands for an absent key, an empty pattern and one that does not compile; only the log
// tells these apart. A bad pattern is logged as loaded first and then draws the warning.
std::shared_ptr<AgentPattern> HttpSvcConfig::ReadPattern(Service::Config::View *view, const char *key) {
   std::string pattern;
   if (view == nullptr || !view->GetString(key, pattern)) {
      Info(_logger.GetPtr(), "Using default for %1", key);
      return nullptr;
   }
   if (pattern.empty()) {
      Info(_logger.GetPtr(), "Parameter %1 is empty", key);
      return nullptr;
   }
   Info(_logger.GetPtr(), "Loaded %1: '%2'", key, pattern);
   std::shared_ptr<AgentPattern> compiled = AgentPattern::Compile(pattern);
   if (!compiled && _logger->level >= Service::kLogWarning) {
      Service::Log(_logger, Service::kLogWarning, "Unable to parse %1: '%2'. Using default", key, pattern);
   }
   return compiled;
}

// A header's value key is looked at only when its enable key is present and true. A value given
// alone is ignored, even for a header that is on by default.
void HttpSvcConfig::ReadSecurityHeaders(Service::Config::View *view, const std::vector<SecurityHeader> &headers) {
   for (const SecurityHeader &header : headers) {
      bool enabled = header.sentByDefault;
      std::string value = header.defaultValue;
      bool configured;
      // For the stem "XFrameOptions" the keys are "EnableXFrameOptionsHeader" and
      // "XFrameOptionsHeader".
      if (view && view->GetBool(FormatToString("Enable%1Header", header.configName), configured)) {
         enabled = configured;
         std::string given;
         if (enabled && view->GetString(FormatToString("%1Header", header.configName), given)) {
            // A rejected value does not switch the header off: it is still sent, with its default
            // value.
            if (header.validator(given)) {
               value = given;
            } else if (_logger->level >= Service::kLogError) {
               Service::Log(_logger, Service::kLogError,
                            "Invalid value provided for %1 response header: %2. Set to default value.",
                            header.headerName, given);
            }
         }
      }
      if (enabled) {
         _securityHeaders.emplace_back(header.headerName, value);
      }
   }
}

}  // namespace Http
}  // namespace Brask
