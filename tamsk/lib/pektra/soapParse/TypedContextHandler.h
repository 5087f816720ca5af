#pragma once

// The base of every handler that reads one value of a known type, and the fifteen primitive
// handlers. A handler made for an array-typed place serves every repeated element of it and
// collects one array.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/soapParse/ContextHandler.h"

namespace Pektra {
namespace SoapParse {

class TypedContextHandler : public ContextHandler {
public:
   TypedContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields,
                       const MoRefDefaults *defaultServerGuid)
       : _version(version),
         _type(type),
         _isArray(isArray),
         _absentFields(absentFields),
         _defaultServerGuid(defaultServerGuid ? defaultServerGuid : &defaultMoRefDefaults) {}

   // "\nwhile parsing serialized value of type %1" with the static type's name.
   void AbortContext(std::string &messages) override;

   // The value read (with isArray the array itself, not a copy); may be called more than once.
   virtual void GetValue(Brask::Ref<Any> &out) = 0;
   // Writes the value into the field through its typed setter; false when nothing was stored.
   virtual bool SetField(DataObject *object, const DataProperty *field) = 0;

   const Type *GetStaticType() const noexcept { return _type; }
   bool IsArrayHandler() const noexcept { return _isArray; }

protected:
   // SetField of the handlers whose value is an object: the value through the field's SetAny.
   bool StoreAsAny(DataObject *object, const DataProperty *field);

   const Version *_version;
   const Type *_type;  // for an array place, the element type
   bool _isArray;
   MissingFieldList *_absentFields;
   const MoRefDefaults *_defaultServerGuid;
};

// A value read from the element's text; Convert turns the whole text into the value.
template <class T>
class PrimitiveContextHandler : public TypedContextHandler {
public:
   PrimitiveContextHandler(const Version *version, const Type *type, bool isArray, MissingFieldList *absentFields)
       : TypedContextHandler(version, type, isArray, absentFields, &defaultMoRefDefaults) {
      if (isArray) {
         _array = new Array<T>();
      }
   }

   bool OnCharacters(const char *characters, int32_t length, std::string &) override {
      _text.append(characters, static_cast<size_t>(length));
      return true;
   }
   bool EndContext(std::string &messages) override;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

protected:
   virtual bool Convert(const std::string &text, T &out, std::string &messages) = 0;

   T _value{};
   Brask::Ref<Array<T>> _array;
   std::string _text;
};

#define PEKTRA_PRIMITIVE_HANDLER(Name, T)                                            \
   class Name final : public PrimitiveContextHandler<T> {                            \
   public:                                                                           \
      using PrimitiveContextHandler<T>::PrimitiveContextHandler;                     \
                                                                                     \
   protected:                                                                        \
      bool Convert(const std::string &text, T &out, std::string &messages) override; \
   };
PEKTRA_PRIMITIVE_HANDLER(ByteContextHandler, int8_t)
PEKTRA_PRIMITIVE_HANDLER(ShortContextHandler, int16_t)
PEKTRA_PRIMITIVE_HANDLER(IntContextHandler, int32_t)
PEKTRA_PRIMITIVE_HANDLER(LongContextHandler, int64_t)
PEKTRA_PRIMITIVE_HANDLER(FloatContextHandler, float)
PEKTRA_PRIMITIVE_HANDLER(DoubleContextHandler, double)
PEKTRA_PRIMITIVE_HANDLER(StringContextHandler, std::string)
PEKTRA_PRIMITIVE_HANDLER(DateTimeContextHandler, Brask::DateTime)
PEKTRA_PRIMITIVE_HANDLER(UriContextHandler, Uri)
PEKTRA_PRIMITIVE_HANDLER(BinaryContextHandler, Binary)
PEKTRA_PRIMITIVE_HANDLER(TypeNameContextHandler, TypeName)
PEKTRA_PRIMITIVE_HANDLER(MethodNameContextHandler, MethodName)
PEKTRA_PRIMITIVE_HANDLER(PropertyPathContextHandler, PropertyPath)
#undef PEKTRA_PRIMITIVE_HANDLER

// Refuses a text longer than five characters as soon as it arrives.
class BoolContextHandler final : public PrimitiveContextHandler<bool> {
public:
   using PrimitiveContextHandler<bool>::PrimitiveContextHandler;
   bool OnCharacters(const char *characters, int32_t length, std::string &messages) override;

protected:
   bool Convert(const std::string &text, bool &out, std::string &messages) override;
};

// Enumeration values are kept as their names (an array as the list of names) and become the
// enumeration's values only when handed over.
class EnumContextHandler final : public PrimitiveContextHandler<std::string> {
public:
   using PrimitiveContextHandler<std::string>::PrimitiveContextHandler;
   void GetValue(Brask::Ref<Any> &out) override;
   bool SetField(DataObject *object, const DataProperty *field) override;

protected:
   bool Convert(const std::string &text, std::string &out, std::string &messages) override;
};

}  // namespace SoapParse
}  // namespace Pektra
