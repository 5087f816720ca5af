// Remote service version discovery.

#include "tamsk/lib/pektra/versionDiscovery.h"

#include <vector>

#include "tamsk/lib/brask/http/clientRequest.h"
#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/main/xmlPath.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

using Brask::Service::GetDefaultLogger;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

const char kTamskNamespace[] = "tamsk25";
const char kLorpNamespace[] = "lorp";
const char kZarvApiNamespace[] = "zarva3";
const char kTamskDocument[] = "/sdk/tamskServiceVersions.xml";
const char kLorpDocument[] = "/sdk/lorpServiceVersions.xml";
const char kZarvDocument[] = "/sdk/zarvServiceVersions.xml";
const int64_t kFetchTimeoutMicros = 120000000;

// The host-management API's faults belong to a package that is loaded beside this one; they are
// made through the type registry, which raises the type-mismatch exception when it lacks them.
class HostApiFault {
public:
   explicit HostApiFault(const char *typeName) {
      _type = Brask::NarrowToType<const DataObjectType>(GetTypeMap()->GetType(typeName));
      _type->CreateInstance(_fault);
   }
   HostApiFault &Set(const char *field, int32_t value) {
      _type->FindProperty(field)->SetInt(_fault.GetPtr(), value);
      return *this;
   }
   HostApiFault &Set(const char *field, const std::string &value) {
      _type->FindProperty(field)->SetString(_fault.GetPtr(), value);
      return *this;
   }
   [[noreturn]] void Raise() const { Brask::NarrowToType<MethodFault>(_fault.GetPtr())->ThrowFault(); }

private:
   const DataObjectType *_type;
   Brask::Ref<DataObject> _fault;
};

const std::string &NamespaceOf(const Version *version) { return Version::GetWireNamespace(version); }

// The service-versions document of the management agent's API namespace, named after its package.
std::string ZarvApiDocument() {
   VersionMap *map = GetVersionMap();
   PackageEntry *entry = map != nullptr ? map->FindPackageByWireNamespace(kZarvApiNamespace) : nullptr;
   return entry != nullptr ? entry->serviceVersionsPath : std::string();
}

}  // namespace

bool Version::IsCompatible(const Version *a, const Version *b) { return b->IsCompatible(a); }

bool FetchOverHttp(Brask::Http::UserAgent *agent, const std::string &path,
                   Brask::Ref<Brask::Http::ClientResponse> &out) {
   Brask::Ref<Brask::Http::ClientRequest> request;
   Brask::Http::CreateClientRequest(Brask::Http::kMethodGet, path, request);
   try {
      Brask::Ref<Brask::Http::PendingRequestItem> pending;
      agent->SendRequestAsync(request.GetPtr(), Brask::Http::ResponseCompletion(), pending);
      agent->WaitForResponse(pending.GetPtr(), kFetchTimeoutMicros, out);
   } catch (const Brask::Ssl::SSLVerifyException &) {
      throw;
   } catch (const Brask::Exception &e) {
      Log(GetDefaultLogger(), kLogError, "[FetchOverHttp] Error in sending request - %1", e.GetMessage());
      HostApiFault("tamsk.fault.HttpFault")
         .Set("statusCode", 404)
         .Set("statusMessage", std::string("Not Found"))
         .Raise();
   }
   const Brask::Http::HttpStatus &status = out->GetStatus();
   if (status.code == 200) {
      return true;
   }
   Log(GetDefaultLogger(), kLogError, "[TamskXml] Error fetching %1: %2 (%3)", path, status.code, status.reason);
   return false;
}

bool FetchXmlDocument(Brask::Http::UserAgent *agent, const std::string &path, Brask::Ref<Brask::Xml::Document> &out) {
   Brask::Ref<Brask::Http::ClientResponse> response;
   if (!FetchOverHttp(agent, path, response)) {
      return false;
   }
   Brask::Ref<Brask::Xml::XMLHandler> handler;
   Brask::Xml::CreateXMLDocHandler(handler);
   Brask::Ref<Brask::Xml::XMLParser> parser;
   Brask::Xml::CreateXMLParser(handler.GetPtr(), parser);
   Brask::Ref<Brask::Xml::Document> document;
   parser->Parse(*response, document);
   out = document;
   return static_cast<bool>(out);
}

const Version *ReadServiceVersions(Brask::Http::UserAgent *agent, const std::string &path) {
   Brask::Ref<Brask::Xml::Document> document;
   if (!FetchXmlDocument(agent, path, document)) {
      return nullptr;
   }
   return ReadServiceVersions(*document, path);
}

const Version *ReadServiceVersions(const Brask::Xml::Document &document, const std::string &path) {
   const Brask::Xml::ElementNode *root = document.GetRootElement();
   if (root == nullptr) {
      throw Brask::InvalidArgumentException(path + " has no root.");
   }
   std::string name;
   std::string current;
   if (!Brask::Xml::GetTextAtPath(root, "namespaces/namespace/name", name) ||
       !Brask::Xml::GetTextAtPath(root, "namespaces/namespace/version", current)) {
      return nullptr;
   }
   size_t colon = name.find(':');
   if (colon == std::string::npos) {
      return nullptr;
   }
   const std::string ns = name.substr(colon + 1);
   if (const Version *found = FindVersion(ns, current)) {
      return found;
   }
   std::vector<std::string> prior;
   Brask::Xml::GetTextsAtPath(root, "namespaces/namespace/priorVersions/version", prior);
   for (const std::string &text : prior) {
      if (const Version *found = FindVersion(ns, text)) {
         return found;
      }
   }
   return nullptr;
}

const Version *DiscoverTamskVersion(Brask::Http::UserAgent *agent) {
   return ReadServiceVersions(agent, kTamskDocument);
}

const Version *DiscoverVersionFromTamsk(Brask::Http::UserAgent *agent, const Version *wanted) {
   const std::string &ns = NamespaceOf(wanted);
   LogIfEnabled(GetDefaultLogger(), kLogVerbose,
                "Remote does not report supported %1 versions, falling back to TAMSK-based discovery", ns);
   const Version *tamsk = DiscoverTamskVersion(agent);
   if (tamsk == nullptr) {
      return nullptr;
   }
   const Version *result = nullptr;
   const Version *current = wanted;
   while (true) {
      const Version *predecessor = nullptr;
      bool match = false;
      for (const Version *candidate : current->GetCompatibleVersions()) {
         if (NamespaceOf(candidate) == ns && candidate != current) {
            // The newest of the older versions of the namespace is the one that lists the others.
            if (predecessor == nullptr || candidate->IsCompatible(predecessor)) {
               predecessor = candidate;
            }
         } else if (candidate == tamsk) {
            match = true;
         }
      }
      if (!match) {
         return result;
      }
      result = current;
      if (predecessor == nullptr) {
         return result;
      }
      current = predecessor;
   }
}

const Version *SelectVersion(const Version *remote, const Version *wanted) {
   if (remote == nullptr || remote == wanted) {
      return wanted;
   }
   if (wanted->IsCompatible(remote)) {
      return remote;
   }
   if (remote->IsCompatible(wanted)) {
      return wanted;
   }
   for (const Version *candidate : wanted->GetCompatibleVersions()) {
      if (remote->IsCompatible(candidate)) {
         return candidate;
      }
   }
   return nullptr;
}

const Version *DiscoverVersion(Brask::Http::UserAgent *agent, const Version *wanted) {
   // A composite is not public either, but has no public form to select with.
   bool internal = wanted->IsNotPublic() && wanted->GetKind() != kVersionComposite;
   const Version *publicWanted = internal ? wanted->GetPublicVersion() : wanted;
   const std::string &ns = NamespaceOf(publicWanted);
   const Version *remote = nullptr;
   if (ns == kTamskNamespace) {
      remote = ReadServiceVersions(agent, kTamskDocument);
   } else if (ns == kLorpNamespace) {
      remote = ReadServiceVersions(agent, kLorpDocument);
   } else {
      remote = ReadServiceVersions(agent, ns == kZarvApiNamespace ? ZarvApiDocument() : std::string(kZarvDocument));
      if (remote == nullptr) {
         remote = DiscoverVersionFromTamsk(agent, publicWanted);
      }
   }
   if (remote == nullptr) {
      Log(GetDefaultLogger(), kLogError, "Can not discover support for WSDL namespace %1", ns);
      return nullptr;
   }
   const Version *selected = SelectVersion(remote, publicWanted);
   if (selected == nullptr) {
      Log(GetDefaultLogger(), kLogError, "Version %1 not supported", publicWanted->GetVersionId());
      HostApiFault("tamsk.fault.NotSupportedHost").Raise();
   }
   if (internal) {
      selected = selected->GetInternalVersion();
   }
   LogIfEnabled(GetDefaultLogger(), kLogVerbose, "Selected version %1", selected->GetName());
   return selected;
}

}  // namespace Pektra
