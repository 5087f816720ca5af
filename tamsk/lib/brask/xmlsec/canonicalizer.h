#pragma once

// Exclusive XML canonicalisation (the variant without comments) of one element and the
// descendants a filter lets through: the bytes that digests and signatures are computed over.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/xmlsec/nodeFilter.h"

namespace Brask {
namespace Xml {
namespace Security {

// Prefix to namespace URI; the default namespace has the empty prefix.
using NamespaceMap = std::map<std::string, std::string>;

// One attribute or namespace declaration to be written. A declaration of prefix p is
// ("xmlns", p, uri); one of the default namespace is ("", "xmlns", uri).
struct CanonicalAttribute {
   std::string prefix;
   std::string localName;
   std::string value;
};

class CanonicalizerInt {
public:
   // The cursor must stand on an element (else TypeMismatchException before anything is
   // written); it is copied, never moved. The writer is neither flushed nor closed.
   virtual void Canonicalize(const FilteredNodeIterator &apex, Writer &out) = 0;
   virtual ~CanonicalizerInt() = default;
};

class C14NCanonicalizer : public CanonicalizerInt {
protected:
   virtual void RenderVisiblyUtilizedNamespaces(const ElementNode &element, const NamespaceMap &inScope,
                                                NamespaceMap &rendered,
                                                const std::vector<CanonicalAttribute> &attributes,
                                                std::vector<CanonicalAttribute> &out) = 0;
   virtual void RenderInclusiveNamespaces(const NamespaceMap &, NamespaceMap &, std::vector<CanonicalAttribute> &) {}
};

// Holds nothing but its inclusive prefix list, so one instance may serve several threads at once.
class C14NCanonicalizerExclusive : public C14NCanonicalizer {
public:
   C14NCanonicalizerExclusive() = default;
   // The prefixes are declared on the apex whenever they are in scope, used there or not.
   explicit C14NCanonicalizerExclusive(const std::list<std::string> &inclusivePrefixes)
       : _inclusivePrefixes(inclusivePrefixes) {}

   void Canonicalize(const FilteredNodeIterator &apex, Writer &out) override;

   const std::list<std::string> &GetInclusivePrefixes() const { return _inclusivePrefixes; }

protected:
   void RenderVisiblyUtilizedNamespaces(const ElementNode &element, const NamespaceMap &inScope, NamespaceMap &rendered,
                                        const std::vector<CanonicalAttribute> &attributes,
                                        std::vector<CanonicalAttribute> &out) override;
   void RenderInclusiveNamespaces(const NamespaceMap &inScope, NamespaceMap &rendered,
                                  std::vector<CanonicalAttribute> &out) override;

private:
   void RenderElement(FilteredNodeIterator cursor, NamespaceMap inScope, NamespaceMap rendered, bool &apexFlag,
                      Writer &out);
   void RenderChildren(FilteredNodeIterator cursor, const NamespaceMap &inScope, const NamespaceMap &rendered,
                       bool &apexFlag, Writer &out);

   std::list<std::string> _inclusivePrefixes;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
