#pragma once

// Link resolution: data objects that refer to other objects of the same tree by key. The objects
// held in linkable fields are collected once by their "key" field; link fields hold keys (or arrays
// of keys) that the resolver turns back into those objects.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// Told about every fault the resolver meets; the resolver goes on afterwards. Handlers are owned by
// the caller (usually on its stack) and must outlive the resolver. The scope is the resolver's root.
class LinkErrorHandler {
public:
   virtual void ReportUnsetKey(const Any *scope, const DataField *field, DataObject *linkable) = 0;
   virtual void ReportEmptyKey(const Any *scope, const DataField *field, DataObject *linkable) = 0;
   virtual void ReportDuplicateKey(const Any *scope, const std::string &key, const DataField *field,
                                   DataObject *linkable, DataObject *registered) = 0;
   // field may be null; index is -1 when the link is not an array element.
   virtual void ReportEmptyLink(const Any *scope, const DataField *field, int32_t index) = 0;
   virtual void ReportUnresolvedLink(const Any *scope, const std::string &key, int32_t index) = 0;
   virtual void ReportTypeMismatch(const Any *scope, const Type *expected, DataObject *linkable, int32_t index) = 0;

protected:
   ~LinkErrorHandler() = default;
};

// Logs every report at panic level on the default logger, with the whole scope as readable text
// first, and lets the resolver go on.
class PanicLinkErrorHandler : public LinkErrorHandler {
public:
   void ReportUnsetKey(const Any *scope, const DataField *field, DataObject *linkable) override;
   void ReportEmptyKey(const Any *scope, const DataField *field, DataObject *linkable) override;
   void ReportDuplicateKey(const Any *scope, const std::string &key, const DataField *field, DataObject *linkable,
                           DataObject *registered) override;
   void ReportEmptyLink(const Any *scope, const DataField *field, int32_t index) override;
   void ReportUnresolvedLink(const Any *scope, const std::string &key, int32_t index) override;
   void ReportTypeMismatch(const Any *scope, const Type *expected, DataObject *linkable, int32_t index) override;
};

class LinkResolver : public virtual Brask::Object {
public:
   // Registers the object under its key unless the key is taken (nothing is reported then).
   virtual void AddLinkable(DataObject *object) = 0;
   // Forgets the entry of the object's key; an object that is not registered changes nothing.
   virtual void RemoveLinkable(DataObject *object) = 0;
   // The object of that key, null when none; not a counted reference (the resolver holds one).
   virtual DataObject *Resolve(const std::string &key) = 0;
   // One entry per key, in key order; null for keys that name nothing.
   virtual void ResolveArray(const Array<std::string> *keys, std::vector<DataObject *> &out) = 0;
   // For callers that found a resolved object of the wrong type.
   virtual void ReportTypeMismatch(const Type *expected, DataObject *linkable, int32_t index) = 0;

protected:
   ~LinkResolver() = default;
};

class LinkResolverImpl : public virtual LinkResolver, public Brask::ObjectImpl {
public:
   // Collects the linkables of the whole tree; handler must outlive the resolver.
   LinkResolverImpl(Any *root, LinkErrorHandler *handler);

   void AddLinkable(DataObject *object) override;
   void RemoveLinkable(DataObject *object) override;
   DataObject *Resolve(const std::string &key) override;
   void ResolveArray(const Array<std::string> *keys, std::vector<DataObject *> &out) override;
   void ReportTypeMismatch(const Type *expected, DataObject *linkable, int32_t index) override;

   using Linkables = std::unordered_map<std::string, Brask::Ref<DataObject>>;

private:
   Brask::Ref<Any> _root;
   Linkables _linkables;
   LinkErrorHandler *_handler;
};

// The walk visitor that fills a resolver's map: only data objects reached through a linkable field.
class FindLinkablesVisitor : public SerializationVisitor {
public:
   FindLinkablesVisitor(const Any *scope, LinkErrorHandler *handler, LinkResolverImpl::Linkables *linkables)
       : _scope(scope), _handler(handler), _linkables(linkables) {}

   PEKTRA_SERIALIZATION_VISITOR_OVERRIDES

private:
   const Any *_scope;
   LinkErrorHandler *_handler;
   LinkResolverImpl::Linkables *_linkables;
};

void CreateLinkResolver(Any *root, LinkErrorHandler *handler, Brask::Ref<LinkResolver> &out);

}  // namespace Pektra
