#pragma once

// How canonicalisation and signatures walk a subtree: a cursor over siblings that skips the
// children a filter refuses, together with their subtrees.

#include <memory>

#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Brask {
namespace Xml {
namespace Security {

class NodeFilter {
public:
   // False leaves the node and everything below it out. Asked only about children the cursor
   // reaches, never about the node it starts on.
   virtual bool Accept(Node *node) = 0;
   virtual ~NodeFilter() = default;
};

class AcceptAllNodesFilter : public NodeFilter {
public:
   bool Accept(Node *node) override;
};

// Passes over comments and text made only of blanks, e.g. the indentation between Transform
// elements of a parsed signature.
class SkipWsAndCommentsFilter : public NodeFilter {
public:
   bool Accept(Node *node) override;
};

class FilteredNodeIterator {
public:
   FilteredNodeIterator(Node *node, std::shared_ptr<NodeFilter> filter) : _node(node), _filter(std::move(filter)) {}

   Node *Get() const { return _node; }
   FilteredNodeIterator &FirstChild();
   FilteredNodeIterator &NextSibling();

private:
   void SkipRefused();

   Node *_node;
   std::shared_ptr<NodeFilter> _filter;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
