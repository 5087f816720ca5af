/*
 * Parses XML with expat into the in-memory tree, under limits on size, node count and depth. A
 * parser object feeds the input in chunks; expat's callbacks pass through one guarded dispatcher
 * to a handler, which appends nodes to the tree and keeps a stack of those still open. A handler
 * that throws stops expat, and the failure then reaches the caller as a parse exception from the
 * feeding side. Parsers are reusable one parse at a time, and a locked pool lends them out through
 * leases that give them back on destruction.
 */
#include "tamsk/lib/brask/main/xmlParser.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"

namespace Brask {
namespace Xml {

namespace {

// Both the size of the read buffer on the stack and the most that is handed to expat in one call.
// A text of 25000 bytes goes in as 10240, 10240 and 4520, followed by an empty final call.
constexpr int32_t kChunkSize = 10240;

// Records go to the default logger, formatted only when its level admits them.
template <class... A>
void Log(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(Service::GetDefaultLogger(), level, format, args...);
}

// Expat passes null for parts that are absent, and building a std::string from a null pointer is
// undefined.
std::string CopyText(const XML_Char *text) { return text ? std::string(text) : std::string(); }

class XMLParserImpl : public XMLParser, public ObjectImpl {
public:
   // The null encoding lets expat work it out from the document itself. A null parser means it
   // could not be allocated; the destructor does not run after a throwing constructor, so
   // XML_ParserFree never sees that null.
   explicit XMLParserImpl(XMLHandler *handler) : _handler(handler), _parser(XML_ParserCreate(nullptr)) {
      if (!_parser) {
         throw std::bad_alloc();
      }
   }
   ~XMLParserImpl() override { XML_ParserFree(_parser); }

   void Parse(Reader &reader, Ref<Document> &out) override { Parse(reader, false, out); }
   void Parse(const std::string &text, Ref<Document> &out) override { Parse(text, false, out); }

   void Parse(Reader &reader, bool restricted, Ref<Document> &out) override {
      Run(restricted, out, [&] {
         char buffer[kChunkSize];
         for (;;) {
            // A negative count marks the end of the input. Zero does not: it feeds nothing and the
            // loop reads again.
            int32_t count = reader.Read(buffer, kChunkSize);
            if (count < 0) {
               // The empty final call is what makes expat check that the document is complete, so
               // an unclosed element is reported here.
               Feed(buffer, 0, true);
               return;
            }
            Feed(buffer, count, false);
         }
      });
   }

   // The text is fed in place, in the same chunks a reader would deliver.
   void Parse(const std::string &text, bool restricted, Ref<Document> &out) override {
      Run(restricted, out, [&] {
         for (size_t pos = 0; pos < text.size(); pos += kChunkSize) {
            // The minimum keeps the count within a chunk, so the narrowing to int32_t cannot
            // overflow however long the text is. An empty text skips the loop, and the final call
            // reports the missing root element.
            size_t count = std::min<size_t>(kChunkSize, text.size() - pos);
            Feed(text.data() + pos, static_cast<int32_t>(count), false);
         }
         Feed(text.data(), 0, true);
      });
   }

   // Change the handler between parses only: Run starts and resets the one it found at the
   // beginning, while Dispatch reads this field at every event.
   void SetHandler(XMLHandler *handler) override { _handler = handler; }
   XMLHandler *GetHandler() const override { return _handler.GetPtr(); }

private:
   // The frame shared by both kinds of input. The caller's reference is assigned only after the
   // body has finished, so a parse that throws leaves it as it was and the partial tree is
   // dropped.
   template <class Body>
   void Run(bool restricted, Ref<Document> &out, Body &&body) {
      Prepare();
      _rejectEntities = restricted;
      Ref<Document> document;
      XMLHandler *handler = _handler.GetPtr();
      handler->StartDocument(restricted, document);
      // Declared after the document reference and therefore destroyed before it: the handler
      // clears its stack of open nodes while the tree still exists, on success and on failure
      // alike.
      struct ResetAtEnd {
         XMLHandler *handler;
         ~ResetAtEnd() { handler->Reset(); }
      } resetAtEnd{handler};
      body();
      out = document;
   }

   void Prepare() {
      // The reset makes a finished or aborted parser usable again, but it also clears the user
      // data and the handlers, so all of them have to be registered again for each parse.
      XML_ParserReset(_parser, nullptr);
      XML_SetUserData(_parser, this);
      XML_SetElementHandler(_parser, &OnStartElement, &OnEndElement);
      XML_SetCharacterDataHandler(_parser, &OnCharacterData);
      XML_SetProcessingInstructionHandler(_parser, &OnProcessingInstruction);
      XML_SetCommentHandler(_parser, &OnComment);
      XML_SetCdataSectionHandler(_parser, &OnStartCData, &OnEndCData);
      XML_SetXmlDeclHandler(_parser, &OnXmlDeclaration);
      XML_SetEntityDeclHandler(_parser, &OnEntityDeclaration);
      // External entities and DTDs are never loaded: no handler for them, no parameter entities.
      XML_SetParamEntityParsing(_parser, XML_PARAM_ENTITY_PARSING_NEVER);
      // Left set by an earlier aborted parse, this flag would make Dispatch drop all events of the
      // new one.
      _stopped = false;
   }

   void Feed(const char *data, int32_t length, bool final) {
      // A stop requested inside a callback also comes back as an error status, so an exceeded
      // limit reaches the caller as an XMLParseException with expat's aborted text; the specific
      // reason is in the log.
      if (XML_Parse(_parser, data, length, final ? XML_TRUE : XML_FALSE) != XML_STATUS_ERROR) {
         return;
      }
      const XML_LChar *text = XML_ErrorString(XML_GetErrorCode(_parser));
      throw XMLParseException(text ? text : "Unknown XML_Parse failure",
                              static_cast<uint32_t>(XML_GetCurrentLineNumber(_parser)));
   }

   void Stop() {
      _stopped = true;
      // XML_FALSE makes the stop final and not a suspension, so the running XML_Parse call returns
      // an error.
      XML_StopParser(_parser, XML_FALSE);
   }

   // No exception may cross the library; any failure stops the parse, which then reports the
   // library's aborted error. The library may still deliver an event after the stop: ignore it.
   template <class Call>
   static void Dispatch(void *userData, Call &&call) {
      auto *self = static_cast<XMLParserImpl *>(userData);
      if (self->_stopped) {
         return;
      }
      try {
         call(*self->_handler);
      } catch (const ParsingAbortedException &) {
         self->Stop();
      } catch (const Exception &e) {
         Log(Service::kLogError, "Unexpected exception parsing XML document: %1", &e);
         self->Stop();
      } catch (...) {
         Log(Service::kLogError, "%1", "Unknown exception parsing XML document");
         self->Stop();
      }
   }

   static void OnStartElement(void *userData, const XML_Char *name, const XML_Char **attributes) {
      auto *self = static_cast<XMLParserImpl *>(userData);
      // The position has to be read during the callback, while expat still stands at this start
      // tag; the handler has no access to the parser.
      uint32_t line = static_cast<uint32_t>(XML_GetCurrentLineNumber(self->_parser));
      uint32_t column = static_cast<uint32_t>(XML_GetCurrentColumnNumber(self->_parser));
      Dispatch(userData, [&](XMLHandler &h) { h.StartElement(CopyText(name), line, column, attributes); });
   }
   static void OnEndElement(void *userData, const XML_Char *name) {
      Dispatch(userData, [&](XMLHandler &h) { h.EndElement(CopyText(name)); });
   }
   // The bytes carry no terminator, and one run of text may come in several calls, so the length
   // travels along and the handler joins the pieces.
   static void OnCharacterData(void *userData, const XML_Char *bytes, int length) {
      Dispatch(userData, [&](XMLHandler &h) { h.CharacterData(bytes, length); });
   }
   static void OnProcessingInstruction(void *userData, const XML_Char *target, const XML_Char *data) {
      Dispatch(userData, [&](XMLHandler &h) { h.ProcessingInstruction(CopyText(target), CopyText(data)); });
   }
   static void OnComment(void *userData, const XML_Char *text) {
      Dispatch(userData, [&](XMLHandler &h) { h.Comment(CopyText(text)); });
   }
   static void OnStartCData(void *userData) {
      Dispatch(userData, [](XMLHandler &h) { h.StartCData(); });
   }
   static void OnEndCData(void *userData) {
      Dispatch(userData, [](XMLHandler &h) { h.EndCData(); });
   }
   // The standalone flag is dropped. A declaration that names no encoding reaches the handler as
   // an empty string.
   static void OnXmlDeclaration(void *userData, const XML_Char *version, const XML_Char *encoding, int) {
      Dispatch(userData, [&](XMLHandler &h) { h.XmlDeclaration(CopyText(version), CopyText(encoding)); });
   }
   // Expat calls this for the declaration itself, so in restricted mode an entity that is never
   // used still ends the parse. It bypasses Dispatch because the handler takes no part in the
   // decision, and so it has to test the stopped flag itself.
   static void OnEntityDeclaration(void *userData, const XML_Char *name, int, const XML_Char *, int, const XML_Char *,
                                   const XML_Char *, const XML_Char *, const XML_Char *) {
      auto *self = static_cast<XMLParserImpl *>(userData);
      if (!self->_rejectEntities || self->_stopped) {
         return;
      }
      Log(Service::kLogError,
          "XML entity \"%1\" was defined in the input.\n"
          "The parser is configured to reject XML entity definitions.",
          CopyText(name));
      self->Stop();
   }

   Ref<XMLHandler> _handler;
   XML_Parser _parser;
   bool _rejectEntities = false;
   bool _stopped = false;
};

// Holds an object's own mutex for a scope.
class ScopedLock {
public:
   explicit ScopedLock(System::LockableObjectImpl &object) : _object(object) { _object.Lock(); }
   ~ScopedLock() { _object.Unlock(); }
   // A copy would unlock the same object a second time.
   ScopedLock(const ScopedLock &) = delete;
   ScopedLock &operator=(const ScopedLock &) = delete;

private:
   System::LockableObjectImpl &_object;
};

}  // namespace

// ----- XMLDocHandlerImpl -----

XMLDocHandlerImpl::XMLDocHandlerImpl(const XMLDocLimits &limits) : _limits(limits) {}

// Counts bytes, as callers pass string sizes. A total equal to the limit is accepted: with a limit
// of 10 and 8 counted, adding 2 passes and adding 3 throws. Callers count before they store, so
// the text that breaks the limit is not added to the tree.
void XMLDocHandlerImpl::AddCharacters(uint64_t count) {
   _characterCount += count;
   if (_characterCount > _limits.maxChars) {
      std::string text = FormatToString("XML document too long: %1 (max: %2)", _characterCount, _limits.maxChars);
      Log(Service::kLogWarning, "%1", text);
      throw ParsingAbortedException(text);
   }
}

void XMLDocHandlerImpl::AddNode(uint64_t characters) {
   // Characters are charged first, so a node that breaks both limits is reported as too long.
   AddCharacters(characters);
   ++_nodeCount;
   if (_nodeCount > _limits.maxNodes) {
      std::string text = FormatToString("XML document has too many nodes: %1 (max: %2)", _nodeCount, _limits.maxNodes);
      Log(Service::kLogWarning, "%1", text);
      throw ParsingAbortedException(text);
   }
}

void XMLDocHandlerImpl::PushNode(NodeImpl *node) {
   NodeImpl *parent = _openNodes.empty() ? _document : _openNodes.back();
   // The node joins the tree before the depth is tested. If the test throws, the node is not on
   // the stack, and Run discards the tree it was added to.
   parent->AppendChildImpl(node);
   // Depth counts the open ancestors of the new node, not the document.
   int64_t depth = static_cast<int64_t>(_openNodes.size());
   // With a limit of 2 the root has depth 0 and its grandchild depth 2, which passes; anything
   // inside that grandchild, text included, has depth 3 and is refused.
   if (depth > _limits.maxDepth) {
      std::string text = FormatToString("XML document too deep: %1 (max: %2)", depth, _limits.maxDepth);
      Log(Service::kLogWarning, "%1", text);
      throw ParsingAbortedException(text);
   }
   _openNodes.push_back(node);
}

void XMLDocHandlerImpl::PopNode() {
   // An end event without an open node is ignored, since pop_back on an empty container is
   // undefined.
   if (!_openNodes.empty()) {
      _openNodes.pop_back();
   }
}

// The limits hold in both modes: restricted only decides whether entities may be declared, and
// expanded entity text is counted like any other text.
void XMLDocHandlerImpl::StartDocument(bool, Ref<Document> &out) {
   _openNodes.clear();
   Ref<DocumentImpl> document = MakeRef<DocumentImpl>();
   _document = document.GetPtr();
   out = document;
   // A pooled parser keeps its handler from one document to the next, so counts left over would
   // eat into the next document's allowance.
   _nodeCount = 0;
   _characterCount = 0;
}

void XMLDocHandlerImpl::StartDocument(Ref<Document> &out) { StartDocument(false, out); }

void XMLDocHandlerImpl::StartElement(const std::string &name, uint32_t line, uint32_t column, const char **attributes) {
   AddNode(name.size());
   // Only the first colon separates: "ds:Signature" gives "ds" and "Signature", while "a:b:c"
   // gives "a" and "b:c". The parser is created without namespace processing, so names arrive here
   // as written.
   size_t colon = name.find(':');
   std::string prefix;
   std::string local;
   if (colon == std::string::npos) {
      local = name;
   } else {
      prefix.assign(name, 0, colon);
      local.assign(name, colon + 1, std::string::npos);
   }
   Ref<ElementNodeImpl> element = MakeRef<ElementNodeImpl>(std::move(prefix), std::move(local), line, column);
   if (attributes) {
      // Expat's array alternates names and values and ends with a null. It belongs to expat and is
      // valid only during the callback, so both strings are copied. Namespace declarations come
      // through here like other attributes.
      for (const char **pair = attributes; pair[0] && pair[1]; pair += 2) {
         size_t nameLength = std::strlen(pair[0]);
         size_t valueLength = std::strlen(pair[1]);
         AddCharacters(nameLength + valueLength);
         element->SetAttribute(std::string(pair[0], nameLength), std::string(pair[1], valueLength));
      }
   }
   // The element stays on the stack until its end tag, so whatever arrives meanwhile becomes its
   // child.
   PushNode(element.GetPtr());
}

// The name is not compared with the open element, because expat itself rejects mismatched tags.
void XMLDocHandlerImpl::EndElement(const std::string &) { PopNode(); }

void XMLDocHandlerImpl::CharacterData(const char *bytes, int32_t length) {
   size_t count = length > 0 ? static_cast<size_t>(length) : 0;
   if (!_openNodes.empty()) {
      // Text is merged into a directly preceding text node. "x&amp;y" comes in pieces but becomes
      // one node "x&y", charged as one node and three characters; text after a comment starts a
      // new node.
      NodeImpl *last = _openNodes.back()->LastChildImpl();
      if (last && last->GetType() == NodeType::Text) {
         AddCharacters(count);
         static_cast<TextNodeImpl *>(last)->AppendText(bytes, length);
         return;
      }
   }
   AddNode(count);
   Ref<TextNodeImpl> text = MakeRef<TextNodeImpl>(bytes, count);
   // Pushing and popping at once puts a leaf through the same append and depth check as an element
   // without leaving it open.
   PushNode(text.GetPtr());
   PopNode();
}

void XMLDocHandlerImpl::Comment(const std::string &text) {
   AddNode(text.size());
   Ref<CommentNodeImpl> comment = MakeRef<CommentNodeImpl>(text);
   // Outside the root element the stack is empty, so the comment becomes a child of the document.
   PushNode(comment.GetPtr());
   PopNode();
}

void XMLDocHandlerImpl::ProcessingInstruction(const std::string &target, const std::string &data) {
   AddNode(target.size() + data.size());
   Ref<ProcessingInstructionNodeImpl> pi = MakeRef<ProcessingInstructionNodeImpl>(target, data);
   PushNode(pi.GetPtr());
   PopNode();
}

// The section stays open so that its character data becomes its text child.
void XMLDocHandlerImpl::StartCData() {
   // The section and its text are charged separately: a section holding "x" costs two nodes and
   // one character, and its text lies one level deeper.
   AddNode(0);
   Ref<CDataNodeImpl> section = MakeRef<CDataNodeImpl>();
   PushNode(section.GetPtr());
}

void XMLDocHandlerImpl::EndCData() { PopNode(); }

void XMLDocHandlerImpl::XmlDeclaration(const std::string &version, const std::string &encoding) {
   // The declaration makes no node, but its strings still count towards the character limit.
   AddCharacters(version.size() + encoding.size());
   _document->SetVersion(version);
   _document->SetEncoding(encoding);
}

// The counters are not touched here; StartDocument restarts them.
void XMLDocHandlerImpl::Reset() { _openNodes.clear(); }

// ----- the pool -----

XMLParserPool::ParserLease::ParserLease(XMLParser *parser, XMLParserPool *pool) : _parser(parser), _pool(pool) {}

// The body runs before the members are destroyed, so the lease still holds the parser while the
// pool takes its own reference.
XMLParserPool::ParserLease::~ParserLease() { _pool->Return(_parser.GetPtr()); }

void XMLParserPoolImpl::Lease(Ref<ParserLease> &out) {
   Ref<XMLParser> parser;
   {
      // The lock covers just the list, so making a new parser, which reads the configuration, does
      // not hold up other threads. A parser taken off the list is out of reach for other leases
      // until it is returned.
      ScopedLock lock(*this);
      if (!_idle.empty()) {
         parser = std::move(_idle.front());
         _idle.pop_front();
      }
   }
   // Leasing never waits: an empty list means another parser. Limits are read when its handler is
   // made, so a parser reused from the list does not pick up later configuration changes.
   if (!parser) {
      Ref<XMLHandler> handler;
      CreateXMLDocHandler(handler);
      CreateXMLParser(handler.GetPtr(), parser);
   }
   out = MakeRef<ParserLease>(parser.GetPtr(), this);
}

void XMLParserPoolImpl::Return(XMLParser *parser) {
   // The pool's reference is taken before the lock and then moved into the list, which keeps the
   // locked part short.
   Ref<XMLParser> keep(parser);
   ScopedLock lock(*this);
   _idle.push_back(std::move(keep));
}

size_t XMLParserPoolImpl::GetIdleCount() {
   ScopedLock lock(*this);
   return _idle.size();
}

// ----- limits and factories -----

XMLDocLimits ReadXMLDocLimits(Service::Config &config) {
   XMLDocLimits limits;
   Ref<Service::Config::View> root;
   // Without a root view the built-in defaults apply, and a key that cannot be read below leaves
   // its own default in place.
   if (!config.GetRootView(root)) {
      return limits;
   }
   // A negative limit would refuse every document, or (as an unsigned size) lift the limit.
   auto read = [&root](const char *key, int64_t &out) {
      int64_t value = 0;
      if (!root->GetLong(key, value)) {
         return;
      }
      if (value < 0) {
         throw InvalidArgumentException(FormatToString("\"%1\" is %2; it must not be negative", key, value));
      }
      out = value;
   };
   // This limit is unsigned while the configuration delivers signed values, so it is read through
   // a signed copy; negatives are refused before the cast back.
   int64_t maxChars = static_cast<int64_t>(limits.maxChars);
   read("brask/xml/doc/maxChars", maxChars);
   limits.maxChars = static_cast<uint64_t>(maxChars);
   read("brask/xml/doc/maxNodes", limits.maxNodes);
   read("brask/xml/doc/maxDepth", limits.maxDepth);
   return limits;
}

XMLDocLimits ReadXMLDocLimits() {
   // The application is asked for only once it is initialized. Without one, or without a
   // configuration, a scratch configuration goes through the same reading.
   Service::Config *config = Service::IsAppInitialized() ? Service::GetApp()->GetConfig() : nullptr;
   if (config) {
      return ReadXMLDocLimits(*config);
   }
   Ref<Service::Config> scratch;
   Service::CreateScratchConfig(scratch);
   return ReadXMLDocLimits(*scratch);
}

// A negative setting throws while the limits are being read, before the caller's reference is
// assigned.
void CreateXMLDocHandler(Ref<XMLHandler> &out) { CreateXMLDocHandler(ReadXMLDocLimits(), out); }

void CreateXMLDocHandler(const XMLDocLimits &limits, Ref<XMLHandler> &out) { out = MakeRef<XMLDocHandlerImpl>(limits); }

void CreateXMLParser(XMLHandler *handler, Ref<XMLParser> &out) { out = MakeRef<XMLParserImpl>(handler); }

void CreateXMLParserPool(Ref<XMLParserPool> &out) { out = MakeRef<XMLParserPoolImpl>(); }

}  // namespace Xml
}  // namespace Brask
