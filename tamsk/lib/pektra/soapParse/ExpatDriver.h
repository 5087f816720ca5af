#pragma once

// Reads one XML document event by event and hands every element to a stack of context handlers,
// without building a tree. Each document gets its own driver.

#include <expat.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

namespace Pektra {
namespace SoapParse {

class ContextHandler;

class ExpatDriver {
public:
   // A maximum of 0 or less (compared as signed) means no limit.
   ExpatDriver(uint32_t bufferSize, uint32_t maxDepth, uint32_t maxElements);
   ~ExpatDriver();
   ExpatDriver(const ExpatDriver &) = delete;
   ExpatDriver &operator=(const ExpatDriver &) = delete;

   // The most bytes the parser may hold in one unfinished token between pieces; 0 or less: no
   // limit.
   void SetMaxTokenSize(int64_t bytes) { _maxTokenSize = bytes; }
   // Binds a prefix before parsing, so documents may use it without declaring it.
   void DeclareNamespace(const char *prefix, const char *uri);
   // The handler stays owned by the caller.
   void PushRootHandler(ContextHandler *handler);
   // Where the next piece of the document goes: twice the buffer size the first time, then the
   // buffer size.
   void *GetBuffer();
   // Parses length bytes of the last buffer. False: the document failed, messages holds the
   // reason and one block per element that was open, innermost first.
   bool Parse(int32_t length, bool isFinal, std::string &messages);
   // For a failure found by the caller (a read error, a size limit): unwinds into messages.
   void Abort(std::string &messages);

   // The text and line of the last syntax error; empty when the failure was no syntax error.
   const std::string &GetLastParserError() const noexcept { return _lastParserError; }
   uint32_t GetLastParserErrorLine() const noexcept { return _lastParserErrorLine; }
   size_t GetStackSize() const noexcept { return _stack.size(); }

private:
   using Scope = std::map<std::string, std::string>;
   struct Entry {
      int32_t line;
      int32_t column;
      ContextHandler *handler;
      const Scope *scope;
   };
   enum class NameKind { kTag, kAttribute };

   static void OnStartTag(void *self, const XML_Char *name, const XML_Char **attributes);
   static void OnEndTag(void *self, const XML_Char *name);
   static void OnCharacters(void *self, const XML_Char *text, int length);
   static void OnEntityDecl(void *self, const XML_Char *name, int isParameter, const XML_Char *value, int valueLength,
                            const XML_Char *base, const XML_Char *systemId, const XML_Char *publicId,
                            const XML_Char *notation);

   void Reset();
   void StartTag(const char *name, const char **attributes);
   void EndTag();
   void Characters(const char *text, int length);
   void Fail();
   // Runs a handler call; an exception appends unexpected (with the exception) or unknown, and
   // counts as a refusal.
   template <class Fn>
   bool Guarded(const char *unexpected, const char *unknown, Fn &&call);
   void Unwind(std::string &messages);
   bool Resolve(const char *qualifiedName, const Scope *scope, NameKind kind, std::string &uri, std::string &localName);
   bool GiveXsiType(ContextHandler *handler, const char **attributes, const Scope *scope, bool &given);
   bool GiveAttributes(ContextHandler *handler, bool toParent, const char **attributes, const Scope *scope,
                       bool skipXsiType);
   const Scope *Innermost() const { return _scopes.empty() ? nullptr : &_scopes.front(); }

   XML_Parser _parser;
   uint32_t _bufferSize;
   uint32_t _maxDepth;
   uint32_t _maxElements;
   uint32_t _elementCount = 0;
   uint32_t _bytesFed = 0;
   int64_t _maxTokenSize = 0;
   std::string *_messages = nullptr;
   void *_currentBuffer = nullptr;
   bool _firstBufferGiven = false;
   bool _stopped = false;
   std::deque<Entry> _stack;
   std::list<Scope> _scopes;  // innermost first
   std::string _lastParserError;
   uint32_t _lastParserErrorLine = 0;
};

}  // namespace SoapParse
}  // namespace Pektra
