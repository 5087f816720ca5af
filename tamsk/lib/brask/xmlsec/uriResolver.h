#pragma once

// Same-document references: "" names the root, "#id" the one element of the root's subtree that
// carries that id.

#include <memory>
#include <string>

#include "tamsk/lib/brask/xmlsec/nodeFilter.h"

namespace Brask {
namespace Xml {
namespace Security {

class URIResolver {
public:
   // Always assigns out: the node, or null when the URI names none. Two carriers of the id throw
   // DuplicateURIException, so a signed part can never be swapped for a look-alike.
   virtual void Resolve(Node *root, const std::string &uri, Ref<Node> &out) = 0;
   virtual ~URIResolver() = default;
};

// An element carries the id x when an attribute whose name after the first colon is "id", "Id"
// or "ID" has the value x. Nil elements and their subtrees are never searched below the root.
class UniqueURIResolver : public URIResolver {
public:
   void Resolve(Node *root, const std::string &uri, Ref<Node> &out) override;
};

// The enveloped-signature transform: the Signature element and its subtree drop out.
class ExcludeNodeFilter : public NodeFilter {
public:
   explicit ExcludeNodeFilter(Node *excluded) : _excluded(excluded) {}
   bool Accept(Node *node) override;

private:
   Ref<Node> _excluded;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
