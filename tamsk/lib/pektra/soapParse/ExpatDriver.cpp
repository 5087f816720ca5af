/*
 * Turns expat's callbacks into calls on a stack of context handlers and resolves namespace
 * prefixes itself. A caller pushes a root handler, then alternates GetBuffer and Parse up to a
 * final Parse, during which expat calls StartTag, Characters and EndTag on the top of _stack. A
 * refusal or exception reaches Fail, which stops expat, sets _stopped and unwinds the stack into
 * the string that _messages points to. Abort does the same unwinding between pieces.
 */
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/soapParse/ContextHandler.h"

namespace Pektra {
namespace SoapParse {

namespace {

bool IsDeclaration(const char *name) { return std::strcmp(name, "xmlns") == 0 || std::strncmp(name, "xmlns:", 6) == 0; }

// Splits a qualified name at its last colon.
void Split(const char *qualifiedName, std::string &prefix, const char *&localName) {
   const char *colon = std::strrchr(qualifiedName, ':');
   if (colon) {
      prefix.assign(qualifiedName, static_cast<size_t>(colon - qualifiedName));
      localName = colon + 1;
   } else {
      prefix.clear();
      localName = qualifiedName;
   }
}

}  // namespace

// The null arguments select expat's default allocator and switch off its own namespace processing,
// so names arrive with their prefix and xmlns declarations arrive among the ordinary attributes.
ExpatDriver::ExpatDriver(uint32_t bufferSize, uint32_t maxDepth, uint32_t maxElements)
    : _parser(XML_ParserCreate_MM(nullptr, nullptr, nullptr)),
      _bufferSize(bufferSize),
      _maxDepth(maxDepth),
      _maxElements(maxElements) {
   if (!_parser) {
      throw std::bad_alloc();
   }
   Reset();
}

ExpatDriver::~ExpatDriver() { XML_ParserFree(_parser); }

// XML_ParserReset drops the registered handlers and the user data, so both are set again after it.
// _stack and _scopes stay as they are.
void ExpatDriver::Reset() {
   XML_ParserReset(_parser, nullptr);
   XML_SetUserData(_parser, this);
   XML_SetElementHandler(_parser, &OnStartTag, &OnEndTag);
   XML_SetCharacterDataHandler(_parser, &OnCharacters);
   XML_SetEntityDeclHandler(_parser, &OnEntityDecl);
}

// Fills the front scope, which is the outermost one only while no element is open, so call it
// before the first piece is parsed.
void ExpatDriver::DeclareNamespace(const char *prefix, const char *uri) {
   if (_scopes.empty()) {
      _scopes.emplace_front();
   }
   _scopes.front()[prefix] = uri;
}

void ExpatDriver::PushRootHandler(ContextHandler *handler) {
   _elementCount = 0;
   _bytesFed = 0;
   _stack.push_back({static_cast<int32_t>(XML_GetCurrentLineNumber(_parser)),
                     static_cast<int32_t>(XML_GetCurrentColumnNumber(_parser)), handler, nullptr});
}

void *ExpatDriver::GetBuffer() {
   int size = static_cast<int>(_firstBufferGiven ? _bufferSize : 2 * _bufferSize);
   _firstBufferGiven = true;
   _currentBuffer = XML_GetBuffer(_parser, size);
   return _currentBuffer;
}

bool ExpatDriver::Parse(int32_t length, bool isFinal, std::string &messages) {
   _stopped = false;
   _messages = &messages;
   _bytesFed += static_cast<uint32_t>(length);
   // An empty piece in the middle changes nothing, but an empty final piece must still reach
   // expat, which only then can report a document cut short.
   if (!isFinal && length <= 0) {
      _messages = nullptr;
      return true;
   }
   XML_Status status = XML_ParseBuffer(_parser, length > 0 ? length : 0, isFinal);
   if (status != XML_STATUS_ERROR) {
      // No closing tag belongs to the root handler, so its EndContext runs here. It can still
      // refuse the document, which sets _stopped and makes this call return false.
      if (isFinal && !_stopped && !_stack.empty()) {
         EndTag();
      } else if (!isFinal && !_stopped && _maxTokenSize > 0) {
         // Between pieces the parser's position is where its unfinished token starts; all it holds
         // from there is scanned again with the next piece.
         const XML_Index start = XML_GetCurrentByteIndex(_parser);
         const XML_Index held = start >= 0 ? XML_Index{_bytesFed} - start : 0;
         // With 100 bytes fed and an unfinished token starting at byte 40, held is 60: a maximum
         // of 60 passes, 59 fails.
         if (held > _maxTokenSize) {
            Brask::FormatAppend(messages, "\nlength of XML token exceeds configured maximum %1", _maxTokenSize);
            Fail();
         }
      }
   } else if (!_stopped) {
      // XML_StopParser also makes expat return an error status, so _stopped tells a refusal from a
      // syntax error. Text and line are read before Reset clears them in the parser.
      _lastParserError = XML_ErrorString(XML_GetErrorCode(_parser));
      _lastParserErrorLine = static_cast<uint32_t>(XML_GetCurrentLineNumber(_parser));
      Brask::FormatAppend(messages, "\nError returned by expat parser: %1", _lastParserError);
      Fail();
   }
   _messages = nullptr;
   _currentBuffer = nullptr;
   // Fail can run inside a callback, so the parser is reset only here, after XML_ParseBuffer has
   // returned.
   if (_stopped) {
      Reset();
      return false;
   }
   return true;
}

void ExpatDriver::Abort(std::string &messages) {
   _messages = &messages;
   _stopped = true;
   Unwind(messages);
   Reset();
   _messages = nullptr;
}

// Handlers run beneath expat's C frames, which an exception must not cross. Only the reason is
// appended; the caller has to call Fail next, which puts the blocks after it.
template <class Fn>
bool ExpatDriver::Guarded(const char *unexpected, const char *unknown, Fn &&call) {
   try {
      return call();
   } catch (const Brask::Exception &e) {
      Brask::FormatAppend(*_messages, unexpected, &e);
   } catch (...) {
      *_messages += unknown;
   }
   return false;
}

// XML_FALSE makes the stop final. Expat may still deliver a callback afterwards, such as the end
// of an empty element, when the stack is already empty; hence the _stopped checks at the start of
// the callbacks.
void ExpatDriver::Fail() {
   XML_StopParser(_parser, XML_FALSE);
   _stopped = true;
   Unwind(*_messages);
}

void ExpatDriver::Unwind(std::string &messages) {
   while (!_stack.empty()) {
      Entry entry = _stack.back();
      messages += "\n";
      try {
         entry.handler->AbortContext(messages);
      } catch (const Brask::Exception &e) {
         Brask::FormatAppend(messages, "Unexpected exception from AbortContext: %1", &e);
      } catch (...) {
         messages += "Unknown exception from AbortContext()";
      }
      if (entry.line >= 0 && entry.column >= 0) {
         Brask::FormatAppend(messages, "\nat line %1, column %2", entry.line, entry.column);
      }
      _stack.pop_back();
   }
}

// Unprefixed names, attributes as well as tags, take the default namespace in force, or none. A
// prefix bound to an empty URI counts as undefined.
bool ExpatDriver::Resolve(const char *qualifiedName, const Scope *scope, NameKind kind, std::string &uri,
                          std::string &localName) {
   std::string prefix;
   const char *local = nullptr;
   Split(qualifiedName, prefix, local);
   localName = local;
   if (local == qualifiedName) {
      auto it = scope ? scope->find(std::string()) : Scope::const_iterator();
      uri = scope && it != scope->end() ? it->second : std::string();
      return true;
   }
   if (scope) {
      auto it = scope->find(prefix);
      if (it != scope->end() && !it->second.empty()) {
         uri = it->second;
         return true;
      }
   }
   Brask::FormatAppend(*_messages,
                       kind == NameKind::kTag ? "Element tag %1 uses an undefined namespace prefix %2"
                                              : "Attribute name %1 uses an undefined namespace prefix %2",
                       qualifiedName, prefix);
   return false;
}

// Compares the resolved name, so any prefix bound to the XSI namespace works. given is left alone
// when the attribute is absent, so the caller has to clear it first.
bool ExpatDriver::GiveXsiType(ContextHandler *handler, const char **attributes, const Scope *scope, bool &given) {
   std::string uri;
   std::string localName;
   for (const char **a = attributes; *a; a += 2) {
      if (IsDeclaration(a[0])) {
         continue;
      }
      if (!Resolve(a[0], scope, NameKind::kAttribute, uri, localName)) {
         return false;
      }
      if (localName != "type" || uri != kXsiNamespace) {
         continue;
      }
      given = true;
      if (!Guarded("Unexpected exception setting XSI type: %1", "Unknown exception setting XSI type",
                   [&] { return handler->SetXsiType(a[1], *_messages); })) {
         return false;
      }
   }
   return true;
}

// attributes is expat's null-terminated list of alternating names and values. The first refusal
// ends the walk, and later attributes are not offered.
bool ExpatDriver::GiveAttributes(ContextHandler *handler, bool toParent, const char **attributes, const Scope *scope,
                                 bool skipXsiType) {
   std::string uri;
   std::string localName;
   for (const char **a = attributes; *a; a += 2) {
      if (IsDeclaration(a[0])) {
         continue;
      }
      if (!Resolve(a[0], scope, NameKind::kAttribute, uri, localName)) {
         return false;
      }
      if (skipXsiType && localName == "type" && uri == kXsiNamespace) {
         continue;
      }
      try {
         bool accepted = toParent ? handler->OnChildAttribute(a[0], uri.c_str(), localName.c_str(), a[1], *_messages)
                                  : handler->OnAttribute(a[0], uri.c_str(), localName.c_str(), a[1], *_messages);
         if (!accepted) {
            return false;
         }
      } catch (const Brask::Exception &e) {
         Brask::FormatAppend(*_messages, "Unexpected exception setting attribute %1: %2", a[0], &e);
         return false;
      } catch (...) {
         Brask::FormatAppend(*_messages, "Unknown exception setting attribute %1", a[0]);
         return false;
      }
   }
   return true;
}

void ExpatDriver::StartTag(const char *name, const char **attributes) {
   if (_stopped) {
      return;
   }
   std::string &messages = *_messages;
   if (static_cast<int32_t>(_maxElements) > 0 && ++_elementCount > _maxElements) {
      Brask::FormatAppend(messages, "XML document element count exceeds configured maximum %1", _maxElements);
      return Fail();
   }
   // The root handler takes one entry, so the size before the push equals the depth of the new
   // element. With a maximum of 1, the document element sees 1 and passes; its child sees 2 and
   // fails.
   if (static_cast<int32_t>(_maxDepth) > 0 && _stack.size() > _maxDepth) {
      Brask::FormatAppend(messages, "XML element depth exceeds configured maximum %1", _maxDepth);
      return Fail();
   }

   // Declarations are collected first because the tag and its attributes may use a prefix declared
   // later in the same tag. An element that declares nothing shares the enclosing scope.
   Scope *created = nullptr;
   for (const char **a = attributes; *a; a += 2) {
      if (!a[1]) {
         Brask::FormatAppend(messages, "Attribute %1 has no definition", a[0]);
         return Fail();
      }
      std::string prefix;
      if (std::strcmp(a[0], "xmlns") == 0) {
         prefix.clear();
      } else if (std::strncmp(a[0], "xmlns:", 6) == 0) {
         prefix = a[0] + 6;
         if (!prefix.empty() && *a[1] == '\0') {
            Brask::FormatAppend(messages, "Definition for namespace prefix \"%1\" has empty value", prefix);
            return Fail();
         }
      } else {
         continue;
      }
      if (!created) {
         // The copy carries the outer bindings, so a lookup searches one map. std::list keeps the
         // older scopes at their addresses, which entries in _stack point to.
         _scopes.push_front(_scopes.empty() ? Scope() : _scopes.front());
         created = &_scopes.front();
      }
      (*created)[prefix] = a[1];
   }
   const Scope *scope = Innermost();

   if (scope) {
      std::string prefix;
      const char *local = nullptr;
      for (const char **a = attributes; *a; a += 2) {
         Split(a[0], prefix, local);
         if (std::strcmp(local, "nil") != 0) {
            continue;
         }
         auto it = scope->find(prefix);
         if (it != scope->end() && it->second == kXsiNamespace) {
            Brask::FormatAppend(messages, "\nAttribute %1 not allowed on element %2, which is not nillable.", a[0],
                                name);
            return Fail();
         }
      }
   }

   std::string uri;
   std::string localName;
   if (!Resolve(name, scope, NameKind::kTag, uri, localName)) {
      return Fail();
   }

   ContextHandler *parent = _stack.back().handler;
   ContextHandler *child = nullptr;
   if (!Guarded("Unexpected exception from SelectContextHandler: %1", "Unknown exception from SelectContextHandler()",
                [&] {
                   // The parent sees the attributes before it picks a handler, so its choice can
                   // depend on them.
                   if (parent->WantsChildAttributes() && !GiveAttributes(parent, true, attributes, scope, true)) {
                      return false;
                   }
                   child = parent->SelectContextHandler(name, uri.c_str(), localName.c_str(), messages);
                   return child != nullptr;
                })) {
      return Fail();
   }
   // Pushed before its first calls, so a failure from here on includes the child's own block; the
   // failures above leave only those of its ancestors.
   _stack.push_back({static_cast<int32_t>(XML_GetCurrentLineNumber(_parser)),
                     static_cast<int32_t>(XML_GetCurrentColumnNumber(_parser)), child, scope});

   if (!Guarded("Unexpected exception from StartContext: %1", "Unknown exception from StartContext()", [&] {
          // Stays true for a handler that doesn't want xsi:type, which keeps the attribute out of
          // OnAttribute. For one that does, it ends up true only if SetXsiType was given the
          // attribute.
          bool xsiTypeGiven = true;
          if (child->WantsXsiType()) {
             xsiTypeGiven = false;
             if (!GiveXsiType(child, attributes, scope, xsiTypeGiven)) {
                return false;
             }
          }
          if (child->WantsAttributes() && !GiveAttributes(child, false, attributes, scope, xsiTypeGiven)) {
             return false;
          }
          return child->StartContext(messages);
       })) {
      Fail();
   }
}

void ExpatDriver::EndTag() {
   if (_stopped) {
      return;
   }
   ContextHandler *handler = _stack.back().handler;
   if (!Guarded("Unexpected exception from EndContext(): %1", "Unknown exception from EndContext()",
                [&] { return handler->EndContext(*_messages); })) {
      return Fail();
   }
   // Popped only after EndContext accepts, so that a refusal still reports this element's block.
   _stack.pop_back();
   // The scope goes when the entry now on top doesn't share it. If a declares p and its child b
   // declares nothing, ending b keeps the scope, since a points to it; ending a drops it, since
   // the root entry holds null.
   if (!_scopes.empty() && (_stack.empty() || _stack.back().scope != Innermost())) {
      _scopes.pop_front();
   }
}

void ExpatDriver::Characters(const char *text, int length) {
   if (_stopped) {
      return;
   }
   ContextHandler *handler = _stack.back().handler;
   if (!Guarded("Unexpected exception from OnCharacters(): %1", "Unknown exception from OnCharacters()",
                [&] { return handler->OnCharacters(text, length, *_messages); })) {
      Fail();
   }
}

void ExpatDriver::OnStartTag(void *self, const XML_Char *name, const XML_Char **attributes) {
   static_cast<ExpatDriver *>(self)->StartTag(name, attributes);
}

void ExpatDriver::OnEndTag(void *self, const XML_Char *) { static_cast<ExpatDriver *>(self)->EndTag(); }

void ExpatDriver::OnCharacters(void *self, const XML_Char *text, int length) {
   static_cast<ExpatDriver *>(self)->Characters(text, length);
}

// Fails the document at the declaration, before the entity can be used. Predefined entities such
// as amp need no declaration and still work.
void ExpatDriver::OnEntityDecl(void *self, const XML_Char *name, int, const XML_Char *, int, const XML_Char *,
                               const XML_Char *, const XML_Char *, const XML_Char *) {
   auto *driver = static_cast<ExpatDriver *>(self);
   if (driver->_stopped) {
      return;
   }
   Brask::FormatAppend(*driver->_messages, "entity definition rejected for %1 - no entity definitions are allowed",
                       name);
   driver->Fail();
}

}  // namespace SoapParse
}  // namespace Pektra
