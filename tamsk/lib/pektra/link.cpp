#include "tamsk/lib/pektra/link.h"

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"

namespace Pektra {

namespace {

using namespace Brask::Service;

// The walk flags of the collecting walk; they change nothing in how it visits.
constexpr uint32_t kFindLinkablesFlags = 2;

const DataProperty *KeyField(const DataObject *object) { return object->GetDataType()->FindProperty("key"); }

// Every report starts with the whole scope, so that the offending value can be found in it; false
// when the default logger shows no panic lines.
bool LogScope(const Any *scope) {
   if (GetDefaultLogger()->level < kLogPanic) {
      return false;
   }
   Log(GetDefaultLogger(), kLogPanic, "Link resolution scope:\n%1",
       ValueToText(scope, SimpleTextVisitor::kHideSecrets));
   return true;
}

template <class... A>
void Report(const Any *scope, const char *format, const A &...args) {
   if (LogScope(scope)) {
      Log(GetDefaultLogger(), kLogPanic, format, args...);
   }
}

const std::string &TypeNameOf(const Any *value) { return value->GetType()->GetQualifiedName(); }

}  // namespace

void PanicLinkErrorHandler::ReportUnsetKey(const Any *scope, const DataField *field, DataObject *linkable) {
   Report(scope, "Unset key in linkable %1 referenced by field %2 (wsdl name %3)", TypeNameOf(linkable),
          field->GetName(), field->GetWsdlName());
}

void PanicLinkErrorHandler::ReportEmptyKey(const Any *scope, const DataField *field, DataObject *linkable) {
   Report(scope, "Empty key in linkable %1 referenced by field %2 (wsdl name %3)", TypeNameOf(linkable),
          field->GetName(), field->GetWsdlName());
}

void PanicLinkErrorHandler::ReportDuplicateKey(const Any *scope, const std::string &key, const DataField *field,
                                               DataObject *linkable, DataObject *) {
   Report(scope, "Duplicate key '%1' in linkable %2 referenced by field %3 (wsdl name %4)", key, TypeNameOf(linkable),
          field->GetName(), field->GetWsdlName());
}

void PanicLinkErrorHandler::ReportEmptyLink(const Any *scope, const DataField *field, int32_t index) {
   if (field != nullptr && index >= 0) {
      Report(scope, "Empty link in field %1[%2] (wsdl name %3, data type %4)", field->GetName(), index,
             field->GetWsdlName(), field->GetDeclaredType()->GetQualifiedName());
   } else if (field != nullptr) {
      Report(scope, "Empty link in field %1 (wsdl name %2, data type %3)", field->GetName(), field->GetWsdlName(),
             field->GetDeclaredType()->GetQualifiedName());
   } else if (index >= 0) {
      Report(scope, "Empty link at %1", index);
   } else {
      Report(scope, "Empty link");
   }
}

void PanicLinkErrorHandler::ReportUnresolvedLink(const Any *scope, const std::string &key, int32_t index) {
   if (index == -1) {
      Report(scope, "Unable to resolve link '%1'", key);
   } else {
      Report(scope, "Unable to resolve link '%1' at array index %2", key, index);
   }
}

void PanicLinkErrorHandler::ReportTypeMismatch(const Any *scope, const Type *expected, DataObject *linkable, int32_t) {
   if (!LogScope(scope)) {
      return;
   }
   Log(GetDefaultLogger(), kLogPanic, "Linkable:\n%1", ValueToText(linkable, SimpleTextVisitor::kHideSecrets));
   Log(GetDefaultLogger(), kLogPanic, "Type mis-match when resolving link. Expected %1 found %2",
       expected->GetQualifiedName(), TypeNameOf(linkable));
}

// ---------------------------------------------------------------------------------------------

const Version *FindLinkablesVisitor::Begin(Context, const Any *) { return nullptr; }
void FindLinkablesVisitor::End(Context) {}

void FindLinkablesVisitor::BeginDataObject(Context context, const DataObject *value) {
   if (context == nullptr || context->field == nullptr || !context->field->IsLinkable()) {
      return;
   }
   // The map shares the tree's objects; it never changes them.
   DataObject *object = Brask::NarrowToType<DataObject>(const_cast<DataObject *>(value));
   const DataProperty *keyField = KeyField(object);
   if (keyField == nullptr) {
      return;  // every generated linkable type has a key; anything else is not a linkable
   }
   if (!keyField->IsSet(object)) {
      _handler->ReportUnsetKey(_scope, context->field, object);
      return;
   }
   std::string key = keyField->GetString(object);
   if (key.empty()) {
      _handler->ReportEmptyKey(_scope, context->field, object);
      return;
   }
   Brask::Ref<DataObject> &entry = (*_linkables)[key];
   if (!entry) {
      entry = object;
   } else {
      _handler->ReportDuplicateKey(_scope, key, context->field, object, entry.GetPtr());
   }
}

void FindLinkablesVisitor::EndDataObject(Context) {}
void FindLinkablesVisitor::BeginArray(Context, const Any *) {}
void FindLinkablesVisitor::EndArray(Context) {}
void FindLinkablesVisitor::BeginFault(Context, const MethodFault *) {}
void FindLinkablesVisitor::EndFault(Context) {}
void FindLinkablesVisitor::SerializeBool(Context, bool) {}
void FindLinkablesVisitor::SerializeByte(Context, int8_t) {}
void FindLinkablesVisitor::SerializeShort(Context, int16_t) {}
void FindLinkablesVisitor::SerializeInt(Context, int32_t) {}
void FindLinkablesVisitor::SerializeLong(Context, int64_t) {}
void FindLinkablesVisitor::SerializeFloat(Context, float) {}
void FindLinkablesVisitor::SerializeDouble(Context, double) {}
void FindLinkablesVisitor::SerializeString(Context, const std::string &) {}
void FindLinkablesVisitor::SerializeDateTime(Context, const Brask::DateTime &) {}
void FindLinkablesVisitor::SerializeUri(Context, const std::string &) {}
void FindLinkablesVisitor::SerializeBinary(Context, const Binary &) {}
void FindLinkablesVisitor::SerializeMoRef(Context, const MoRef *) {}
void FindLinkablesVisitor::SerializeLink(Context, const std::string &) {}
void FindLinkablesVisitor::SerializeEnum(Context, const EnumType *, const std::string &) {}
void FindLinkablesVisitor::SerializePropertyPath(Context, const std::string &) {}
void FindLinkablesVisitor::SerializeTypeName(Context, const std::string &) {}
void FindLinkablesVisitor::SerializeMethodName(Context, const std::string &) {}

// ---------------------------------------------------------------------------------------------

LinkResolverImpl::LinkResolverImpl(Any *root, LinkErrorHandler *handler) : _root(root), _handler(handler) {
   FindLinkablesVisitor visitor(root, handler, &_linkables);
   Serialize(root, visitor, kFindLinkablesFlags);
}

void LinkResolverImpl::AddLinkable(DataObject *object) {
   const DataProperty *keyField = KeyField(object);
   if (keyField == nullptr) {
      return;
   }
   Brask::Ref<DataObject> &entry = _linkables[keyField->GetString(object)];
   if (!entry) {
      entry = object;
   }
}

void LinkResolverImpl::RemoveLinkable(DataObject *object) {
   const DataProperty *keyField = KeyField(object);
   if (keyField == nullptr) {
      return;
   }
   auto found = _linkables.find(keyField->GetString(object));
   // Only the object's own entry goes: another object registered under the key stays.
   if (found != _linkables.end() && found->second.GetPtr() == object) {
      _linkables.erase(found);
   }
}

DataObject *LinkResolverImpl::Resolve(const std::string &key) {
   if (key.empty()) {
      _handler->ReportEmptyLink(_root.GetPtr(), nullptr, -1);
   }
   auto found = _linkables.find(key);
   if (found != _linkables.end() && found->second) {
      return found->second.GetPtr();
   }
   _handler->ReportUnresolvedLink(_root.GetPtr(), key, -1);
   return nullptr;
}

void LinkResolverImpl::ResolveArray(const Array<std::string> *keys, std::vector<DataObject *> &out) {
   out.clear();
   if (keys == nullptr) {
      return;
   }
   const std::vector<std::string> &values = keys->GetValues();
   out.reserve(values.size());
   for (size_t i = 0; i < values.size(); ++i) {
      DataObject *object = Resolve(values[i]);
      if (object == nullptr) {
         _handler->ReportUnresolvedLink(_root.GetPtr(), values[i], static_cast<int32_t>(i));
      }
      out.push_back(object);
   }
}

void LinkResolverImpl::ReportTypeMismatch(const Type *expected, DataObject *linkable, int32_t index) {
   _handler->ReportTypeMismatch(_root.GetPtr(), expected, linkable, index);
}

void CreateLinkResolver(Any *root, LinkErrorHandler *handler, Brask::Ref<LinkResolver> &out) {
   out = Brask::Ref<LinkResolver>(new LinkResolverImpl(root, handler));
}

}  // namespace Pektra
