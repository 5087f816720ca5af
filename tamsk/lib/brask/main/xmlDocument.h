#pragma once

// The in-memory XML tree. Names are kept exactly as written (prefix and local name); namespace
// declarations are plain "xmlns" / "xmlns:p" attributes and URIs are worked out only on demand.
// A tree has no lock: one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Xml {

enum class NodeType : uint32_t {
   Document = 0,
   Text = 1,
   CData = 2,
   Comment = 3,
   Element = 4,
   ProcessingInstruction = 5,
};

class ElementNode;
class TextNode;

// (namespace URI, local name)
using ExpandedName = std::pair<std::string, std::string>;
using AttributeMap = std::map<std::string, std::string>;

// Pointers handed out are borrowed: valid while the tree holds the node.
class Node : public virtual Object {
public:
   virtual Node *GetParent() const = 0;
   virtual Node *GetFirstChild() const = 0;
   virtual Node *GetLastChild() const = 0;
   virtual Node *GetNextSibling() const = 0;
   virtual Node *GetPreviousSibling() const = 0;

   // The child rules are checked before anything changes; a refused child stays where it was.
   // A child that already has a parent is moved.
   virtual void AppendChild(Node *child) = 0;
   // refChild must be a child of this node.
   virtual void InsertAfter(Node *newChild, Node *refChild) = 0;
   virtual void InsertBefore(Node *newChild, Node *refChild) = 0;
   // The caller must hold its own reference to keep the removed child alive.
   virtual void RemoveChild(Node *child) = 0;

   virtual NodeType GetType() const = 0;

   // Compact and indented text forms of the node and its subtree.
   virtual void Write(Writer &writer) const = 0;
   virtual void WriteIndented(Writer &writer) const = 0;

   // Searches by local name ignore the prefix.
   virtual ElementNode *FindChildElement(const std::string &localName) const = 0;
   virtual ElementNode *FindNextSiblingElement(const std::string &localName) const = 0;
   virtual ElementNode *FindChildElementNS(const ExpandedName &name) const = 0;
   virtual ElementNode *FindNextSiblingElementNS(const ExpandedName &name) const = 0;

protected:
   ~Node() = default;
};

class Document : public virtual Node {
public:
   virtual ElementNode *GetRootElement() const = 0;
   // Takes the old root's place among the comments and processing instructions; null removes it.
   virtual void SetRootElement(ElementNode *root) = 0;
   virtual const std::string &GetVersion() const = 0;
   virtual void SetVersion(const std::string &version) = 0;
   virtual const std::string &GetEncoding() const = 0;
   virtual void SetEncoding(const std::string &encoding) = 0;

protected:
   ~Document() = default;
};

class ElementNode : public virtual Node {
public:
   using Node::AppendChild;
   virtual void AppendChild(ElementNode *child) = 0;
   virtual void AppendChild(TextNode *child) = 0;

   virtual const std::string &GetPrefix() const = 0;
   virtual void SetPrefix(const std::string &prefix) = 0;
   virtual const std::string &GetName() const = 0;
   virtual void SetName(const std::string &name) = 0;
   // "prefix:name", or the name alone without a prefix.
   virtual std::string GetQualifiedName() const = 0;
   virtual void GetExpandedName(ExpandedName &out) const = 0;

   // Position of the start tag as parsed (line from 1, column from 0); 0xFFFFFFFF when built by hand.
   virtual uint32_t GetLine() const = 0;
   virtual uint32_t GetColumn() const = 0;

   // Attribute names are full names as written, prefix and colon included.
   virtual bool GetAttribute(const std::string &name, std::string &value) const = 0;
   virtual bool GetAttributeNS(const ExpandedName &name, std::string &value) const = 0;
   virtual void GetAttributes(AttributeMap &out) const = 0;
   virtual void SetAttribute(const std::string &name, const std::string &value) = 0;
   virtual bool RemoveAttribute(const std::string &name) = 0;

   // Walks up through element ancestors; no prefix (not even "xml") is bound by default.
   virtual bool LookupNamespaceURI(const std::string &prefix, std::string &uri) const = 0;

protected:
   ~ElementNode() = default;
};

class TextNode : public virtual Node {
public:
   virtual const std::string &GetText() const = 0;
   virtual void SetText(const std::string &text) = 0;
   virtual void AppendText(const char *bytes, int32_t length) = 0;

protected:
   ~TextNode() = default;
};

// The section's content is held in text children.
class CDataNode : public virtual Node {
protected:
   ~CDataNode() = default;
};

class CommentNode : public virtual Node {
public:
   virtual const std::string &GetText() const = 0;
   virtual void SetText(const std::string &text) = 0;

protected:
   ~CommentNode() = default;
};

class ProcessingInstructionNode : public virtual Node {
public:
   virtual const std::string &GetTarget() const = 0;
   virtual void SetTarget(const std::string &target) = 0;
   virtual const std::string &GetData() const = 0;
   virtual void SetData(const std::string &data) = 0;

protected:
   ~ProcessingInstructionNode() = default;
};

// Links and editing shared by every node kind. Ownership runs one way: a node owns its first child
// and each child owns its next sibling; the other links are plain back pointers.
class NodeImpl : public virtual Node, public ObjectImpl {
public:
   ~NodeImpl() override;

   Node *GetParent() const override { return _parent; }
   Node *GetFirstChild() const override { return _firstChild.GetPtr(); }
   Node *GetLastChild() const override { return _lastChild; }
   Node *GetNextSibling() const override { return _nextSibling.GetPtr(); }
   Node *GetPreviousSibling() const override { return _previousSibling; }

   void AppendChild(Node *child) override;
   void InsertAfter(Node *newChild, Node *refChild) override;
   void InsertBefore(Node *newChild, Node *refChild) override;
   void RemoveChild(Node *child) override;

   void Write(Writer &writer) const override;
   void WriteIndented(Writer &writer) const override;

   ElementNode *FindChildElement(const std::string &localName) const override;
   ElementNode *FindNextSiblingElement(const std::string &localName) const override;
   ElementNode *FindChildElementNS(const ExpandedName &name) const override;
   ElementNode *FindNextSiblingElementNS(const ExpandedName &name) const override;

   // level -1 is compact; 0 and up indent by two spaces per level.
   virtual void WriteNode(Writer &writer, int32_t level) const = 0;
   // Throws InvalidArgumentException when this node may not hold the child.
   virtual void CheckChild(const NodeImpl &child) const = 0;
   virtual void ChildAdded(NodeImpl &) {}
   virtual void ChildRemoved(NodeImpl &) {}

   // The typed core of the editing operations, also used by the parser's document builder.
   void AppendChildImpl(NodeImpl *child);
   void InsertBeforeImpl(NodeImpl *newChild, NodeImpl *refChild);
   void InsertAfterImpl(NodeImpl *newChild, NodeImpl *refChild);
   void RemoveChildImpl(NodeImpl *child);

   NodeImpl *FirstChildImpl() const { return _firstChild.GetPtr(); }
   NodeImpl *LastChildImpl() const { return _lastChild; }
   NodeImpl *NextSiblingImpl() const { return _nextSibling.GetPtr(); }
   NodeImpl *ParentImpl() const { return _parent; }

protected:
   NodeImpl() = default;

private:
   void DetachFromParent();

   Ref<NodeImpl> _firstChild;
   NodeImpl *_lastChild = nullptr;
   Ref<NodeImpl> _nextSibling;
   NodeImpl *_previousSibling = nullptr;
   NodeImpl *_parent = nullptr;
};

class ElementNodeImpl;

class DocumentImpl : public virtual Document, public NodeImpl {
public:
   DocumentImpl() = default;
   ~DocumentImpl() override;

   NodeType GetType() const override { return NodeType::Document; }
   ElementNode *GetRootElement() const override;
   void SetRootElement(ElementNode *root) override;
   const std::string &GetVersion() const override { return _version; }
   void SetVersion(const std::string &version) override { _version = version; }
   const std::string &GetEncoding() const override { return _encoding; }
   void SetEncoding(const std::string &encoding) override { _encoding = encoding; }

   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;
   void ChildAdded(NodeImpl &child) override;
   void ChildRemoved(NodeImpl &child) override;

private:
   Ref<ElementNodeImpl> _root;
   std::string _version;
   std::string _encoding;
};

class ElementNodeImpl : public ElementNode, public NodeImpl {
public:
   ElementNodeImpl(const std::string &prefix, const std::string &name, uint32_t line = 0xFFFFFFFFu,
                   uint32_t column = 0xFFFFFFFFu)
       : _prefix(prefix), _name(name), _line(line), _column(column) {}
   ElementNodeImpl(std::string &&prefix, std::string &&name, uint32_t line, uint32_t column)
       : _prefix(std::move(prefix)), _name(std::move(name)), _line(line), _column(column) {}

   NodeType GetType() const override { return NodeType::Element; }

   using NodeImpl::AppendChild;
   void AppendChild(ElementNode *child) override;
   void AppendChild(TextNode *child) override;

   const std::string &GetPrefix() const override { return _prefix; }
   void SetPrefix(const std::string &prefix) override { _prefix = prefix; }
   const std::string &GetName() const override { return _name; }
   void SetName(const std::string &name) override { _name = name; }
   std::string GetQualifiedName() const override;
   void GetExpandedName(ExpandedName &out) const override;
   uint32_t GetLine() const override { return _line; }
   uint32_t GetColumn() const override { return _column; }

   bool GetAttribute(const std::string &name, std::string &value) const override;
   bool GetAttributeNS(const ExpandedName &name, std::string &value) const override;
   void GetAttributes(AttributeMap &out) const override;
   void SetAttribute(const std::string &name, const std::string &value) override;
   bool RemoveAttribute(const std::string &name) override;
   bool LookupNamespaceURI(const std::string &prefix, std::string &uri) const override;

   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;

   // The attribute map, null while the element has none.
   const AttributeMap *GetAttributeMap() const { return _attributes.get(); }

private:
   // Most elements carry no attribute, so the map is made on the first one.
   std::unique_ptr<AttributeMap> _attributes;
   std::string _prefix;
   std::string _name;
   uint32_t _line;
   uint32_t _column;
};

class TextNodeImpl : public TextNode, public NodeImpl {
public:
   TextNodeImpl() = default;
   TextNodeImpl(const char *bytes, size_t length) : _text(bytes, length) {}

   NodeType GetType() const override { return NodeType::Text; }
   const std::string &GetText() const override { return _text; }
   void SetText(const std::string &text) override { _text = text; }
   void AppendText(const char *bytes, int32_t length) override;

   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;

private:
   std::string _text;
};

class CDataNodeImpl : public CDataNode, public NodeImpl {
public:
   NodeType GetType() const override { return NodeType::CData; }
   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;
};

class CommentNodeImpl : public CommentNode, public NodeImpl {
public:
   explicit CommentNodeImpl(const std::string &text) : _text(text) {}

   NodeType GetType() const override { return NodeType::Comment; }
   const std::string &GetText() const override { return _text; }
   void SetText(const std::string &text) override { _text = text; }

   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;

private:
   std::string _text;
};

class ProcessingInstructionNodeImpl : public ProcessingInstructionNode, public NodeImpl {
public:
   ProcessingInstructionNodeImpl(const std::string &target, const std::string &data) : _target(target), _data(data) {}

   NodeType GetType() const override { return NodeType::ProcessingInstruction; }
   const std::string &GetTarget() const override { return _target; }
   void SetTarget(const std::string &target) override { _target = target; }
   const std::string &GetData() const override { return _data; }
   void SetData(const std::string &data) override { _data = data; }

   void WriteNode(Writer &writer, int32_t level) const override;
   void CheckChild(const NodeImpl &child) const override;

private:
   std::string _target;
   std::string _data;
};

// Factories store the new node into the caller's reference, releasing what it held.
void CreateDocument(Ref<Document> &out);
void CreateElementNode(const std::string &prefix, const std::string &name, Ref<ElementNode> &out);
void CreateTextNode(Ref<TextNode> &out);

// True for xsi:nil (or else xsi:null) set to "true" or "1"; the prefix is compared as text.
bool IsNilElement(const ElementNode &element);
// From the node along its next siblings: the first element that is not nil.
ElementNode *FindElement(const Node *node);
ElementNode *GetFirstChildElement(const Node *node);
ElementNode *GetNextSiblingElement(const Node *node);

// Slash paths from the root: the first segment is "*" or the root's local name, further segments
// select element children by local name ("*" for any), "@name" ends the path with an attribute;
// otherwise the value is the text of the last element's first child.
bool GetPathValue(const ElementNode *root, const std::string &path, std::string &value);
// Every match, depth first in document order; true when at least one value was found.
bool GetPathValues(const ElementNode *root, const std::string &path, std::vector<std::string> &values);

// Escapes character data for element content. XML cannot carry NUL and most C0 control bytes in
// any form, so a string holding one is refused with InvalidArgumentException before anything is
// written; carriage returns are written as character references because a parser would fold them.
void EscapeText(Writer &writer, const std::string &text);
// The same for attribute values, where tab and line breaks are also written as character
// references, since attribute-value normalisation would turn them into spaces.
void EscapeAttributeValue(Writer &writer, const std::string &value);

}  // namespace Xml
}  // namespace Brask
