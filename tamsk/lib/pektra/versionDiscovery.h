#pragma once

// The API version in which to talk to a remote service: the remote's supported versions are read
// from a small XML document that it serves per namespace over HTTP, mapped to versions of this
// process's registry, and matched against the newest version the caller can speak.

#include <string>

#include "tamsk/lib/brask/http/clientResponse.h"
#include "tamsk/lib/brask/http/userAgent.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

// The version to use, or null when the remote's versions could not be found. Raises
// Tamsk::Fault::NotSupportedHost when the remote's versions and the wanted one have nothing in
// common; the exceptions of the HTTP and XML layers pass through.
const Version *DiscoverVersion(Brask::Http::UserAgent *agent, const Version *wanted);
// The registry version that the service-versions document at path names (its current version,
// else the first of its prior versions that is known), or null.
const Version *ReadServiceVersions(Brask::Http::UserAgent *agent, const std::string &path);
// The same for a document fetched from path; Brask::InvalidArgumentException "<path> has no root."
// for a document without a root element.
const Version *ReadServiceVersions(const Brask::Xml::Document &document, const std::string &path);
const Version *DiscoverTamskVersion(Brask::Http::UserAgent *agent);
// The oldest version of the wanted version's namespace, along its chain of predecessors, that
// still lists the remote's main-API version among its compatible versions; null when the wanted
// version itself does not.
const Version *DiscoverVersionFromTamsk(Brask::Http::UserAgent *agent, const Version *wanted);
const Version *SelectVersion(const Version *remote, const Version *wanted);
// True when the document was fetched and parsed.
bool FetchXmlDocument(Brask::Http::UserAgent *agent, const std::string &path, Brask::Ref<Brask::Xml::Document> &out);
// True for status 200. A TLS verification failure passes; any other failure to send or receive
// raises Tamsk::Fault::HttpFault (404, "Not Found").
bool FetchOverHttp(Brask::Http::UserAgent *agent, const std::string &path,
                   Brask::Ref<Brask::Http::ClientResponse> &out);

}  // namespace Pektra
