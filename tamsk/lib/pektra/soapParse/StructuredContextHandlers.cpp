/*
 * Builds typed values from the elements of a SOAP message as a parser walks through them. The type
 * and attribute calls for an element come before StartContext, then text and child elements, then
 * EndContext; on failure AbortContext adds a trail to the messages. A data object picks a child
 * handler per property and stores the child's value once the next tag or the end arrives, Any
 * hands over to an inner handler of the effective type, and a fault joins the results of two
 * children. With isArray set, one handler serves a run of elements and must return to its starting
 * state after each.
 */
#include "tamsk/lib/pektra/soapParse/StructuredContextHandlers.h"

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {

namespace {

// Both parts must match, because an attribute that is merely called "type" can have another
// meaning, as it does in MoRefContextHandler.
bool IsXsiType(const char *uri, const char *localName) {
   return std::strcmp(localName, "type") == 0 && std::strcmp(uri, kXsiNamespace) == 0;
}

}  // namespace

// --- Data objects -----------------------------------------------------------------------------

DataObjectContextHandler::DataObjectContextHandler(const Version *version, const Type *type, bool isArray,
                                                   MissingFieldList *absentFields,
                                                   const MoRefDefaults *defaultServerGuid)
    : TypedContextHandler(version, type, isArray, absentFields, defaultServerGuid),
      _declaredType(static_cast<const DataObjectType *>(type)),
      _dynamicType(_declaredType) {
   if (isArray) {
      _declaredType->CreateArrayInstance(_array);
   }
}

// Picks the type that StartContext will instantiate, so it has to run first. A name equal to the
// declared one returns without touching _dynamicType, which relies on _dynamicType being equal to
// _declaredType at the start of every element.
bool DataObjectContextHandler::SetXsiType(const char *value, std::string &messages) {
   const char *local = LocalPart(value);
   if (_declaredType->GetWsdlName() == local) {
      return true;
   }
   const Type *found = nullptr;
   try {
      found = FindDynamicType(_version, local, messages);
   } catch (...) {
      // A lookup that throws becomes a message and a false result, like the other rejections here.
      Brask::FormatAppend(messages, "\nUnable to find specified dynamic type %1", local);
      return false;
   }
   // Fault types pass too, since they are read as data objects. A null result also ends here,
   // after FindDynamicType has written its own message.
   if (!found || (found->GetKind() != kKindDataObject && found->GetKind() != kKindFault)) {
      Brask::FormatAppend(messages, "\nSpecified dynamic type %1 is not a DataObject type.", local);
      return false;
   }
   // Assigned before the subtype check, so a failure is reported under the requested type: Key
   // given for a Widget field leaves a trail that names demo.Key.
   _dynamicType = static_cast<const DataObjectType *>(found);
   if (_dynamicType->IsA(_declaredType)) {
      return true;
   }
   Brask::FormatAppend(messages, "\nSpecified dynamic type %1 is not a %2.", local, _declaredType->GetWsdlName());
   return false;
}

bool DataObjectContextHandler::StartContext(std::string &) {
   _propertyIndex = 0;
   _dynamicType->CreateInstance(_object);
   // The array receives the object while it is still empty; the properties are filled in
   // afterwards through _object.
   if (_isArray) {
      static_cast<DataArrayBase *>(_array.GetPtr())->AppendAny(_object.GetPtr());
   }
   return true;
}

// Needs a pending child and an index within the list. The child is released whatever the result;
// false means that it held no value, as with IgnoredDataContextHandler, and that the caller must
// not move the index on.
bool DataObjectContextHandler::StorePending() {
   const auto &properties = _dynamicType->GetPropertyList();
   bool stored = _child->SetField(_object.GetPtr(), properties[_propertyIndex]);
   _child.reset();
   return stored;
}

// Settles the child left by the previous element, then searches the property list forward from the
// index for the new tag. The search never goes back, so elements must come in property order. A
// null result is a failure that has been described in messages.
ContextHandler *DataObjectContextHandler::SelectContextHandler(const char *qualifiedName, const char *,
                                                               const char *localName, std::string &messages) {
   const auto &properties = _dynamicType->GetPropertyList();
   // A successful call leaves the index within the list, so this catches a type without
   // properties, which refuses even a dynamicType tag.
   if (_propertyIndex >= properties.size()) {
      Brask::FormatAppend(messages, "Tag %1 seen with no more properties expected.", qualifiedName);
      return nullptr;
   }
   if (_child) {
      const DataProperty *current = properties[_propertyIndex];
      bool sameName = current->GetName() == localName;
      // Repeated elements of an array property share one child. Three <tags> elements in a row
      // collect in it and are stored by a single SetField when the run ends.
      if (sameName && current->IsArray()) {
         return _child.get();
      }
      // The store doubles as a test. If a value goes in, the property was given twice, and the
      // child stays set so that AbortContext can name the property. A skipped dynamicType stores
      // nothing, and the first property's own tag goes on to the search.
      if (sameName && _child->SetField(_object.GetPtr(), current)) {
         Brask::FormatAppend(messages, "\nSingle property %1 provided multiple times", current->GetName());
         return nullptr;
      }
      // A different name ends the pending property. After a skipped dynamicType nothing is stored
      // and the index stays at 0.
      if (!sameName && StorePending()) {
         ++_propertyIndex;
      }
      _child.reset();
   }
   // Leading dynamicType elements are dropped, however many there are, because they leave the
   // index at 0. After the first stored property the name is looked up like any other.
   if (_propertyIndex == 0 && std::strcmp(localName, "dynamicType") == 0) {
      _child.reset(new IgnoredDataContextHandler(nullptr, nullptr, false, _absentFields, &defaultMoRefDefaults));
      return _child.get();
   }
   // Every property passed over must be one that may be absent. With the properties key and label,
   // a <label> that comes first stops at the required key; after <key> the search starts at index
   // 1 and finds label at once.
   for (;;) {
      if (_propertyIndex >= properties.size()) {
         AppendUnexpectedTag(messages, qualifiedName);
         return nullptr;
      }
      const DataProperty *p = properties[_propertyIndex];
      if (p->GetName() == localName) {
         break;
      }
      // A required array without elements is how the writer sends an empty one.
      if (!p->IsOptional()) {
         // A required property that _version does not have is no error. It is noted together with
         // its object if the caller supplied a list, and passed over silently otherwise.
         if (!p->IsCompatible(_version)) {
            if (_absentFields) {
               _absentFields->push_back({p, _object});
            }
         } else if (!p->IsArray()) {
            Brask::FormatAppend(messages, "\nRequired property %1 is missing from data object of type %2", p->GetName(),
                                _dynamicType->GetWsdlName());
            return nullptr;
         }
      }
      ++_propertyIndex;
   }
   const DataProperty *p = properties[_propertyIndex];
   const Type *fieldType = p->GetType();
   // The flag is false for array properties too; the field type alone tells CreateContextHandler
   // what to build.
   _child.reset(CreateContextHandler(_version, fieldType, false, _absentFields, _defaultServerGuid));
   if (!_child) {
      Brask::FormatAppend(messages, "\nNo handler found to parse field %1 of type %2, kind %3", p->GetName(),
                          fieldType->GetWsdlName(), fieldType->GetKind());
      return nullptr;
   }
   return _child.get();
}

// Stores the last pending child, then checks only the properties from the index on, since the
// search has already checked the earlier ones. It does not stop at the first gap: an empty Slot
// reports both key and value.
bool DataObjectContextHandler::EndContext(std::string &messages) {
   const auto &properties = _dynamicType->GetPropertyList();
   if (_child && StorePending()) {
      ++_propertyIndex;
   }
   bool missing = false;
   for (size_t i = _propertyIndex; i < properties.size(); ++i) {
      const DataProperty *p = properties[i];
      // A required array that the version has may be absent, meaning empty. One that the version
      // lacks goes on to be recorded below.
      if (p->IsOptional() || (p->IsArray() && p->IsCompatible(_version))) {
         continue;
      }
      if (p->IsCompatible(_version)) {
         Brask::FormatAppend(messages, "\nRequired property %1 is missing from data object of type %2", p->GetName(),
                             _dynamicType->GetWsdlName());
         missing = true;
      } else if (_absentFields) {
         _absentFields->push_back({p, _object});
      }
   }
   // Without this reset an element that has no xsi:type would take the type of the one before it.
   // For a single value _object must stay, because GetValue reads it later.
   if (_isArray) {
      _object = nullptr;
      _dynamicType = _declaredType;
   }
   return !missing;
}

void DataObjectContextHandler::AbortContext(std::string &messages) {
   const auto &properties = _dynamicType->GetPropertyList();
   // A child is pending when the failure lies in a property's element or its repetition. A missing
   // or unknown property has already cleared it, so only the object line below is written.
   if (_child && _propertyIndex < properties.size()) {
      const DataProperty *p = properties[_propertyIndex];
      Brask::FormatAppend(messages, "\nwhile parsing property \"%1\" of static type %2\n", p->GetName(),
                          p->GetType()->GetWsdlName());
   }
   Brask::FormatAppend(messages, "\nwhile parsing serialized DataObject of type %1", _dynamicType->GetName());
}

void DataObjectContextHandler::GetValue(Brask::Ref<Any> &out) {
   out = _isArray ? _array.GetPtr() : static_cast<Any *>(_object.GetPtr());
}

bool DataObjectContextHandler::SetField(DataObject *object, const DataProperty *field) {
   return StoreAsAny(object, field);
}

// --- Any --------------------------------------------------------------------------------------

AnyContextHandler::AnyContextHandler(const Version *version, const Type *type, bool isArray,
                                     MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid)
    : TypedContextHandler(version, type, isArray, absentFields, defaultServerGuid) {
   if (isArray) {
      _array = new DataArray<Any>();
   }
}

// Only records the type; CreateInner acts on it later. A failed lookup leaves _xsiType null, and
// AbortContext then writes its line without a type name.
bool AnyContextHandler::SetXsiType(const char *value, std::string &messages) {
   const char *local = LocalPart(value);
   _xsiType = _type->GetWsdlName() == local ? _type : FindDynamicType(_version, local, messages);
   return _xsiType != nullptr;
}

// Runs from OnAttribute or StartContext, whichever comes first, and does nothing the second time.
// The effective type is fixed here, so xsi:type must have been handled before.
bool AnyContextHandler::CreateInner(std::string &messages) {
   if (_inner) {
      return true;
   }
   uint32_t staticKind = _type->GetKind();
   if (staticKind == kKindAny && !_xsiType) {
      messages += "\nUnable to determine type of Any";
      return false;
   }
   // The xsi:type replaces a static type of kind Any or data object. For other kinds the static
   // type holds, whatever the element claims.
   if (staticKind == kKindAny) {
      _effectiveType = _xsiType;
   } else if (staticKind == kKindDataObject && _xsiType) {
      _effectiveType = _xsiType;
   } else {
      _effectiveType = _type;
   }
   // An array value is a wrapper around its items, so the inner handler belongs to the child
   // elements and not to this one. In an ArrayOfString with <a>x</a> and <b>y</b> it reads both,
   // and their names do not matter.
   _arrayMode = _effectiveType->GetKind() == kKindArray;
   _inner.reset(CreateContextHandler(_version, _effectiveType, false, _absentFields, _defaultServerGuid));
   if (!_inner) {
      Brask::FormatAppend(messages, "\nNo ContextHandler available for dynamic type %1", _effectiveType->GetWsdlName());
      return false;
   }
   return true;
}

bool AnyContextHandler::OnAttribute(const char *qualifiedName, const char *uri, const char *localName,
                                    const char *value, std::string &messages) {
   // SetXsiType deals with this attribute, so it is neither forwarded nor a reason to create the
   // inner handler.
   if (IsXsiType(uri, localName)) {
      return true;
   }
   if (!CreateInner(messages)) {
      return false;
   }
   if (_arrayMode || !_inner->WantsAttributes()) {
      return true;
   }
   return _inner->OnAttribute(qualifiedName, uri, localName, value, messages);
}

bool AnyContextHandler::StartContext(std::string &messages) {
   if (!CreateInner(messages)) {
      return false;
   }
   return _arrayMode || _inner->StartContext(messages);
}

bool AnyContextHandler::OnCharacters(const char *characters, int32_t length, std::string &messages) {
   // Text directly inside an array wrapper is dropped, for example a line break between two items.
   return _arrayMode || _inner->OnCharacters(characters, length, messages);
}

ContextHandler *AnyContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                        const char *localName, std::string &messages) {
   if (_arrayMode) {
      return _inner.get();
   }
   return _inner->SelectContextHandler(qualifiedName, uri, localName, messages);
}

// Needs the inner handler that StartContext made sure of. On failure that handler is kept, so that
// AbortContext can still report through it.
bool AnyContextHandler::EndContext(std::string &messages) {
   if (!_arrayMode && !_inner->EndContext(messages)) {
      return false;
   }
   // The value has to be taken before the inner handler is released below.
   _inner->GetValue(_value);
   if (_isArray) {
      _array->AppendAny(_value.GetPtr());
      _value = nullptr;
   }
   // Clearing all of this lets the next element of an array be typed by its own xsi:type.
   _inner.reset();
   _xsiType = nullptr;
   _effectiveType = nullptr;
   _arrayMode = false;
   return true;
}

void AnyContextHandler::AbortContext(std::string &messages) {
   // The inner lines come first, so the trail reads from the inside out. In array mode the inner
   // handler stands for an item and not for this element, so it is not asked.
   if (!_arrayMode && _inner) {
      _inner->AbortContext(messages);
   }
   if (!_xsiType) {
      messages += "\nerror parsing Any value";
   } else {
      Brask::FormatAppend(messages, "\nerror parsing Any with xsiType %1", _xsiType->GetWsdlName());
   }
}

void AnyContextHandler::GetValue(Brask::Ref<Any> &out) {
   out = _isArray ? static_cast<Any *>(_array.GetPtr()) : _value.GetPtr();
}

bool AnyContextHandler::SetField(DataObject *object, const DataProperty *field) { return StoreAsAny(object, field); }

// --- Faults -----------------------------------------------------------------------------------

FaultContextHandler::FaultContextHandler(const Version *version, const Type *type, bool isArray,
                                         MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid)
    : TypedContextHandler(version, type, isArray, absentFields, defaultServerGuid),
      _declaredType(static_cast<const DataObjectType *>(type)),
      _dynamicType(_declaredType) {
   if (isArray) {
      _declaredType->CreateArrayInstance(_array);
   }
}

FaultContextHandler::~FaultContextHandler() = default;

// The xsi:type is checked but chooses nothing here; the type of the fault comes from the <fault>
// child. Prefixes are ignored, so "y:LocalizedMethodFault" is accepted.
bool FaultContextHandler::OnAttribute(const char *qualifiedName, const char *uri, const char *localName,
                                      const char *value, std::string &messages) {
   if (!IsXsiType(uri, localName) || std::strcmp(LocalPart(value), "LocalizedMethodFault") == 0) {
      return true;
   }
   Brask::FormatAppend(messages,
                       "\nvalue of attribute %1, if present, should be \"LocalizedMethodFault\" rather than \"%2\"",
                       qualifiedName, value);
   return false;
}

// Accepts <fault> and <localizedMessage> in either order, each at most once per element. The child
// handlers themselves serve as the record of which tags have been seen.
ContextHandler *FaultContextHandler::SelectContextHandler(const char *qualifiedName, const char *,
                                                          const char *localName, std::string &messages) {
   if (std::strcmp(localName, "fault") == 0) {
      if (_faultHandler) {
         messages += "\nmultiple <fault> tags seen";
         return nullptr;
      }
      // This handler takes an xsi:type of its own, which is how a derived fault type such as
      // Derived is chosen.
      _faultHandler.reset(
         new DataObjectContextHandler(_version, GetMethodFaultType(), false, _absentFields, _defaultServerGuid));
      return _faultHandler.get();
   }
   if (std::strcmp(localName, "localizedMessage") == 0) {
      if (_messageHandler) {
         messages += "\nmultiple <localizedMessage> tags seen";
         return nullptr;
      }
      _messageHandler.reset(new StringContextHandler(_version, GetType<std::string>(), false, _absentFields));
      return _messageHandler.get();
   }
   AppendUnexpectedTag(messages, qualifiedName);
   return nullptr;
}

bool FaultContextHandler::EndContext(std::string &messages) {
   if (!_faultHandler) {
      messages += "\nrequired <fault> tag not seen";
      return false;
   }
   Brask::Ref<Any> value;
   _faultHandler->GetValue(value);
   MethodFault *fault = NarrowValue<MethodFault>(value.GetPtr());
   // A value of the wrong type is raised as an exception, unlike the missing tag above, which is
   // reported in messages.
   if (!fault) {
      throw Brask::TypeMismatchException("Type Mismatch");
   }
   _fault = fault;
   // Without a <localizedMessage> the fault's msg is left as it is.
   if (_messageHandler) {
      Brask::Ref<Any> text;
      _messageHandler->GetValue(text);
      _fault->msg = static_cast<Primitive<std::string> *>(text.GetPtr())->GetValue();
   }
   // The children must be released as well, or the next element of the array would be refused for
   // having multiple <fault> tags.
   if (_isArray) {
      static_cast<DataArrayBase *>(_array.GetPtr())->AppendAny(_fault.GetPtr());
      _fault = nullptr;
      _dynamicType = _declaredType;
      _faultHandler.reset();
      _messageHandler.reset();
   }
   return true;
}

void FaultContextHandler::AbortContext(std::string &messages) { messages += "\nwhile processing MethodFault"; }

void FaultContextHandler::GetValue(Brask::Ref<Any> &out) {
   out = _isArray ? _array.GetPtr() : static_cast<Any *>(_fault.GetPtr());
}

bool FaultContextHandler::SetField(DataObject *object, const DataProperty *field) { return StoreAsAny(object, field); }

// --- Managed-object references ----------------------------------------------------------------

MoRefContextHandler::MoRefContextHandler(const Version *version, const Type *type, bool isArray,
                                         MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid)
    : TypedContextHandler(version, type, isArray, absentFields, defaultServerGuid),
      _declaredType(type == GetMoRefType() ? GetManagedObjectType() : type),
      _dynamicType(_declaredType) {
   if (isArray) {
      _array = new DataArray<MoRef>();
   }
}

// Attributes are matched by local name alone, whatever their namespace. _dynamicType changes only
// after both checks have passed, so the trail of a rejected type names the type held before.
bool MoRefContextHandler::OnAttribute(const char *qualifiedName, const char *, const char *localName, const char *value,
                                      std::string &messages) {
   if (std::strcmp(localName, "type") == 0) {
      const Type *found = nullptr;
      try {
         // A null version and a NotFoundException both leave found null and end in the same
         // message.
         if (_version) {
            found = _version->FindType(LocalPart(value));
         }
      } catch (const Brask::NotFoundException &) {
      }
      if (!found) {
         Brask::FormatAppend(messages, "\nError processing attribute \"%1\" with value \"%2\"", qualifiedName, value);
         return false;
      }
      if (found->GetKind() != kKindManagedObject) {
         Brask::FormatAppend(messages, "\nAttribute \"%1\" with value \"%2\" does not refer to a ManagedObjectType",
                             qualifiedName, value);
         return false;
      }
      _dynamicType = found;
   } else if (std::strcmp(localName, "serverGuid") == 0 && *value) {
      // An empty serverGuid does not get here and counts as absent, so the default can still
      // apply.
      _hasServerGuid = true;
      _serverGuid = value;
   }
   return true;
}

bool MoRefContextHandler::OnCharacters(const char *characters, int32_t length, std::string &) {
   // Appends, because a parser may deliver the text of one element in several pieces. The length
   // is used, so no terminating null is needed.
   _text.append(characters, static_cast<size_t>(length));
   return true;
}

bool MoRefContextHandler::EndContext(std::string &messages) {
   // The attribute wins, then a default that is set, and otherwise the guid is empty. With the
   // default "guid-remote", an element without the attribute gets "guid-remote" and one with
   // "guid-9" keeps "guid-9". Without the attribute _defaultServerGuid is dereferenced, so it must
   // not be null.
   const std::string &guid = _hasServerGuid || !_defaultServerGuid->isSet ? _serverGuid : _defaultServerGuid->guid;
   try {
      MoRef::GetWithServerGuid(_moRef, _dynamicType, _text, guid);
   } catch (...) {
      Brask::FormatAppend(messages, "\nError parsing string \"%1\" as MoId for type %2", _text,
                          _dynamicType->GetWsdlName());
      return false;
   }
   // Anything left over would reach the next element: after a HostSystem h1 with a guid, a plain
   // <v>h2</v> must get the declared type and only its own text.
   if (_isArray) {
      _array->Append(_moRef.GetPtr());
      _dynamicType = _declaredType;
      _hasServerGuid = false;
      _serverGuid.clear();
      _text.clear();
   }
   return true;
}

void MoRefContextHandler::AbortContext(std::string &messages) {
   Brask::FormatAppend(messages, "\nwhile parsing MoRef for ManagedObject of type %1", _dynamicType->GetName());
}

void MoRefContextHandler::GetValue(Brask::Ref<Any> &out) {
   out = _isArray ? static_cast<Any *>(_array.GetPtr()) : _moRef.GetPtr();
}

bool MoRefContextHandler::SetField(DataObject *object, const DataProperty *field) { return StoreAsAny(object, field); }

}  // namespace SoapParse
}  // namespace Pektra
