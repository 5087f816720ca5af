#pragma once

// XML text into the document model, through a pool of reusable parser and document-builder pairs.
//
// Every parse is bounded by the document limits ("brask/xml/doc/maxChars", "maxNodes", "maxDepth"),
// internal entity expansion included, and no external entity or DTD is ever loaded. Restricted
// mode also refuses any entity declaration: use it for everything that comes from a peer, a file
// or the network.

#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Service {
class Config;
}

namespace Xml {

// A parse failed: the library's message and the line (from 1) where it stopped.
class XMLParseException : public Exception {
public:
   XMLParseException(const std::string &message, uint32_t line) : Exception(message), _line(line) {}
   XMLParseException(const XMLParseException &) = default;
   Exception *Clone() const override { return new XMLParseException(*this); }
   [[noreturn]] void Throw() const override { throw XMLParseException(*this); }

   uint32_t GetLine() const noexcept { return _line; }

private:
   uint32_t _line;
};

// A document limit was exceeded; it stops the parse and never leaves it.
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(ParsingAbortedException, Exception)

// Receives the parse events of one document at a time.
class XMLHandler : public virtual Object {
public:
   virtual void ProcessingInstruction(const std::string &target, const std::string &data) = 0;
   // attributes: the library's array of name and value pairs, ended by a null name.
   virtual void StartElement(const std::string &name, uint32_t line, uint32_t column, const char **attributes) = 0;
   virtual void EndElement(const std::string &name) = 0;
   virtual void StartCData() = 0;
   virtual void EndCData() = 0;
   virtual void Comment(const std::string &text) = 0;
   virtual void CharacterData(const char *bytes, int32_t length) = 0;
   virtual void XmlDeclaration(const std::string &version, const std::string &encoding) = 0;
   virtual void StartDocument(Ref<Document> &out) = 0;
   virtual void StartDocument(bool restricted, Ref<Document> &out) = 0;
   virtual void Reset() = 0;

protected:
   ~XMLHandler() = default;
};

class XMLParser : public virtual Object {
public:
   // Unrestricted: entity declarations are accepted (still bounded by the limits).
   virtual void Parse(Reader &reader, Ref<Document> &out) = 0;
   virtual void Parse(const std::string &text, Ref<Document> &out) = 0;
   // On failure XMLParseException is thrown and out is left as it was; reader exceptions pass.
   virtual void Parse(Reader &reader, bool restricted, Ref<Document> &out) = 0;
   virtual void Parse(const std::string &text, bool restricted, Ref<Document> &out) = 0;
   virtual void SetHandler(XMLHandler *handler) = 0;
   virtual XMLHandler *GetHandler() const = 0;

protected:
   ~XMLParser() = default;
};

// The limits of one document; a configuration value overrides each default.
struct XMLDocLimits {
   uint64_t maxChars = 0x80000000ull;
   int64_t maxNodes = 0x200000;
   int64_t maxDepth = 8192;
};

// Builds the document from the events and counts against the limits.
class XMLDocHandlerImpl : public XMLHandler, public ObjectImpl {
public:
   explicit XMLDocHandlerImpl(const XMLDocLimits &limits);

   void ProcessingInstruction(const std::string &target, const std::string &data) override;
   void StartElement(const std::string &name, uint32_t line, uint32_t column, const char **attributes) override;
   void EndElement(const std::string &name) override;
   void StartCData() override;
   void EndCData() override;
   void Comment(const std::string &text) override;
   void CharacterData(const char *bytes, int32_t length) override;
   void XmlDeclaration(const std::string &version, const std::string &encoding) override;
   void StartDocument(Ref<Document> &out) override;
   void StartDocument(bool restricted, Ref<Document> &out) override;
   void Reset() override;

   const XMLDocLimits &GetLimits() const { return _limits; }

private:
   void AddCharacters(uint64_t count);
   void AddNode(uint64_t characters);
   void PushNode(NodeImpl *node);
   void PopNode();

   std::deque<NodeImpl *> _openNodes;
   DocumentImpl *_document = nullptr;
   XMLDocLimits _limits;
   int64_t _nodeCount = 0;
   uint64_t _characterCount = 0;
};

class XMLParserPool : public virtual Object {
public:
   // Releasing the last reference to a lease gives its parser back to the pool.
   class ParserLease : public ObjectImpl {
   public:
      ParserLease(XMLParser *parser, XMLParserPool *pool);
      ~ParserLease() override;

      XMLParser *GetParser() const { return _parser.GetPtr(); }
      XMLParser *operator->() const { return _parser.GetPtr(); }

   private:
      Ref<XMLParser> _parser;
      Ref<XMLParserPool> _pool;
   };

   virtual void Lease(Ref<ParserLease> &out) = 0;
   virtual void Return(XMLParser *parser) = 0;

protected:
   ~XMLParserPool() = default;
};

// Idle parsers, oldest first, under the object's own mutex. There is no size limit: a parser is
// made whenever none is idle and every returned one is kept.
class XMLParserPoolImpl : public XMLParserPool, public System::LockableObjectImpl {
public:
   void Lease(Ref<ParserLease> &out) override;
   void Return(XMLParser *parser) override;

   size_t GetIdleCount();

private:
   std::list<Ref<XMLParser>> _idle;
};

// The limits from the application's configuration, or the defaults before it exists.
XMLDocLimits ReadXMLDocLimits();
// The limits from a given configuration; absent keys keep their defaults.
XMLDocLimits ReadXMLDocLimits(Service::Config &config);

// Factories store the new object into the caller's reference, releasing what it held.
void CreateXMLDocHandler(Ref<XMLHandler> &out);
void CreateXMLDocHandler(const XMLDocLimits &limits, Ref<XMLHandler> &out);
void CreateXMLParser(XMLHandler *handler, Ref<XMLParser> &out);
void CreateXMLParserPool(Ref<XMLParserPool> &out);

}  // namespace Xml
}  // namespace Brask
