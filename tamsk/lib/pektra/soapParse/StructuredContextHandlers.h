/*
 * Declares handlers that share one calling pattern: type and attributes, StartContext, text and
 * children, EndContext, and then GetValue or SetField to hand over the result. They nest through
 * owned handlers, as a data object holds one for its current property, Any one for its effective
 * type, and a fault one for each of its two parts. The isArray flag given at construction makes a
 * handler gather a run of elements, and GetValue then returns the array instead of a single value.
 */
#pragma once

// The typed handlers whose value is not read from text alone: data objects in property order,
// values typed by xsi:type (Any), faults with their localized message, managed-object references,
// and elements whose content is skipped.

#include <memory>
#include <string>

#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

namespace Pektra {
namespace SoapParse {

// Reads properties strictly in list order, so one index is enough to detect gaps, repeats and
// misplaced tags. A child's value is stored late, when the next tag or the end shows that its run
// is over.
class DataObjectContextHandler final : public TypedContextHandler {
public:
   DataObjectContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields,
                            const MoRefDefaults *defaultServerGuid);

   bool WantsXsiType() override { return true; }
   bool SetXsiType(const char *value, std::string &messages) override;
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool StartContext(std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

private:
   // Stores the pending child into the property at the index; true when it stored a value.
   bool StorePending();

   const DataObjectType *_declaredType;
   // Type of the current object. It equals _declaredType again after each array element.
   const DataObjectType *_dynamicType;
   // Object being filled; in array mode it is also the newest entry of _array.
   Brask::Ref<DataObject> _object;
   Brask::Ref<Any> _array;
   // Handler of the latest child element, kept until its value is stored.
   std::unique_ptr<TypedContextHandler> _child;
   // Property that _child belongs to or, with no child pending, where the next search starts. It
   // only grows within one object.
   size_t _propertyIndex = 0;
};

// Stands in for a handler whose type is not known until the element's attributes have been read,
// and passes the calls on to it.
class AnyContextHandler final : public TypedContextHandler {
public:
   AnyContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields,
                     const MoRefDefaults *defaultServerGuid);

   bool WantsXsiType() override { return true; }
   bool SetXsiType(const char *value, std::string &messages) override;
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &messages) override;
   bool StartContext(std::string &messages) override;
   bool OnCharacters(const char *characters, int32_t length, std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

private:
   // Creates the handler of the effective type once, when xsi:type can no longer change.
   bool CreateInner(std::string &messages);

   // True when the effective type is an array; _inner then serves the child elements instead of
   // this one.
   bool _arrayMode = false;
   Brask::Ref<Any> _value;
   Brask::Ref<DataArray<Any>> _array;
   std::unique_ptr<TypedContextHandler> _inner;
   // Null until an xsi:type has been resolved for the current element.
   const Type *_xsiType = nullptr;
   const Type *_effectiveType = nullptr;
};

// Reads the wrapper element that holds a fault and its message as separate children, and joins
// them into one MethodFault at the end.
class FaultContextHandler final : public TypedContextHandler {
public:
   FaultContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields,
                       const MoRefDefaults *defaultServerGuid);
   ~FaultContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

private:
   const DataObjectType *_declaredType;
   const DataObjectType *_dynamicType;
   Brask::Ref<MethodFault> _fault;
   Brask::Ref<Any> _array;
   // Set once <fault> has been seen, which is also how a second one is noticed.
   std::unique_ptr<DataObjectContextHandler> _faultHandler;
   std::unique_ptr<StringContextHandler> _messageHandler;
};

// Reads a reference whose id is the element's text and whose object type and server come from
// attributes.
class MoRefContextHandler final : public TypedContextHandler {
public:
   MoRefContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields,
                       const MoRefDefaults *defaultServerGuid);

   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &messages) override;
   bool OnCharacters(const char *characters, int32_t length, std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

private:
   // The general reference type is replaced by the managed-object type, so that a reference
   // without a type attribute still has an object type.
   const Type *_declaredType;
   const Type *_dynamicType;
   Brask::Ref<MoRef> _moRef;
   Brask::Ref<DataArray<MoRef>> _array;
   // Set only by a non-empty serverGuid attribute, which overrides the default.
   bool _hasServerGuid = false;
   std::string _serverGuid;
   std::string _text;
};

// Swallows an element and its text; it stores nothing.
class IgnoredDataContextHandler final : public TypedContextHandler {
public:
   using TypedContextHandler::TypedContextHandler;

   void AbortContext(std::string &) override {}
   void GetValue(Brask::Ref<Any> &) override {}
   // False tells the data object that no value was stored, so its property index stays where it
   // is.
   bool SetField(DataObject *, const DataProperty *) override { return false; }
};

}  // namespace SoapParse
}  // namespace Pektra
