#pragma once

// Namespace version negotiation: before a client talks to a server in one namespace, the two
// agree on the newest released version they share and every feature version both know. The
// server side is a served object ("infra-pektl-ns"); the client side runs when a stub adapter
// opens its connection and yields the composite version that the adapter then speaks.

#include <cstdint>
#include <functional>

#include "pektlInfra/pektlInfraTypes.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace Infra {

class PektlNsImpl : public PektlNs, public ManagedObjectImpl {
public:
   PektlNsImpl();

   // Raises the InvalidArgument fault "Versions from different namespaces" when the request
   // names versions of two packages; versions unknown here, of other kinds or of no package are
   // ignored. Nothing usable: an answer with both fields absent.
   void SelectCommonVersions(DataArray<PektlNs::WireId> *versionList,
                             Brask::Ref<PektlNs::SelectedVersions> &result) override;

protected:
   ~PektlNsImpl() override;
};

// The log forms of the exchange.
std::string FormatWireId(const PektlNs::WireId *id);
std::string FormatWireIdArray(const DataArray<PektlNs::WireId> *ids);
std::string FormatSelectedVersions(const PektlNs::SelectedVersions *selected);

}  // namespace Infra

// The outcome of a negotiation: the composite version and 1, or null and 2 when the peer's
// answer lacked a part.
struct NegotiatedVersion {
   Brask::Ref<Version> version;
   uint32_t status = 0;
};

// Makes a stub adapter that speaks the given version over the caller's connection.
using NegotiationConnection = std::function<void(const Version *version, Brask::Ref<StubAdapter> &out)>;

// Negotiates the versions of the package with the peer behind the connection. An answered
// version that is missing here raises Brask::NotFoundException; one of another package or a
// disabled one Brask::InvalidArgumentException; the remote call's failures pass through.
NegotiatedVersion SelectCommonVersions(uint8_t packageIndex, const NegotiationConnection &connection,
                                       Brask::Service::Logger *logger);

}  // namespace Pektra
