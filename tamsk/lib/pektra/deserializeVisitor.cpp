/*
 * Builds typed object trees from a visitor that delivers one value at a time, with the type
 * descriptions deciding what is asked for next. A Run covers one such read: it opens the reader,
 * lets ReadValue branch on the type's kind and recurse through objects, fields and arrays, and
 * closes the reader at the end. Fields that the reader's version lacks are skipped, and required
 * ones among them are noted for the caller. The functions for serialized text use
 * SerializedObjectParser instead and report bad input as an InvalidRequest fault. The parser pool
 * at the end is shared by the whole process and created on first use.
 */
#include "tamsk/lib/pektra/deserializeVisitor.h"

#include <atomic>
#include <map>
#include <mutex>
#include <type_traits>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/serializedObjectParser.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

using Context = DeserializationVisitor::Context;
using FieldContext = SerializationVisitor::FieldContext;

// Expands to a lambda that captures a variable called reader, so it works only where one is in
// scope. The auto parameter lets one macro serve value types that differ from case to case.
#define PEKTRA_READ(op) [reader](Context c, auto &v) { return reader->op(c, v); }
// For value types that wrap a string: the reader fills the wrapped text, while the caller still
// sees the wrapper type.
#define PEKTRA_READ_TEXT(T, op) [reader](Context c, T &v) { return reader->op(c, v.text); }

// Calls fn with the value type of a primitive kind (1 to 14) and the reader operation of that
// kind; false for every other kind.
template <class Fn>
bool WithPrimitiveReader(uint32_t kind, DeserializationVisitor *reader, Fn &&fn) {
   // fn runs for at most one case. type_identity hands over the type without creating a value, and
   // the callers unpack it with decltype(type)::type. Supporting another primitive kind in
   // ReadValue and ReadArray takes one case here, but ReadProperty has its own list.
   switch (kind) {
   case kKindBool:
      fn(std::type_identity<bool>{}, PEKTRA_READ(DeserializeBool));
      return true;
   case kKindByte:
      fn(std::type_identity<int8_t>{}, PEKTRA_READ(DeserializeByte));
      return true;
   case kKindShort:
      fn(std::type_identity<int16_t>{}, PEKTRA_READ(DeserializeShort));
      return true;
   case kKindInt:
      fn(std::type_identity<int32_t>{}, PEKTRA_READ(DeserializeInt));
      return true;
   case kKindLong:
      fn(std::type_identity<int64_t>{}, PEKTRA_READ(DeserializeLong));
      return true;
   case kKindFloat:
      fn(std::type_identity<float>{}, PEKTRA_READ(DeserializeFloat));
      return true;
   case kKindDouble:
      fn(std::type_identity<double>{}, PEKTRA_READ(DeserializeDouble));
      return true;
   case kKindString:
      fn(std::type_identity<std::string>{}, PEKTRA_READ(DeserializeString));
      return true;
   case kKindDateTime:
      fn(std::type_identity<Brask::DateTime>{}, PEKTRA_READ(DeserializeDateTime));
      return true;
   case kKindUri:
      fn(std::type_identity<Uri>{}, PEKTRA_READ_TEXT(Uri, DeserializeUri));
      return true;
   case kKindBinary:
      fn(std::type_identity<Binary>{}, PEKTRA_READ(DeserializeBinary));
      return true;
   case kKindTypeName:
      fn(std::type_identity<TypeName>{}, PEKTRA_READ_TEXT(TypeName, DeserializeTypeName));
      return true;
   case kKindMethodName:
      fn(std::type_identity<MethodName>{}, PEKTRA_READ_TEXT(MethodName, DeserializeMethodName));
      return true;
   case kKindPropertyPath:
      fn(std::type_identity<PropertyPath>{}, PEKTRA_READ_TEXT(PropertyPath, DeserializePropertyPath));
      return true;
   default:
      // Tells the caller that nothing was read, so it can go on to its own switch for the
      // remaining kinds.
      return false;
   }
}

#undef PEKTRA_READ_TEXT
#undef PEKTRA_READ

// State for a single read. The reader is held by a counted reference for that time, while the list
// of missing fields and the reference defaults are only borrowed and must outlive the run. A null
// list means that missing fields are not recorded.
class Run {
public:
   Run(DeserializationVisitor *reader, MissingFieldList *missing, const MoRefDefaults *defaults)
       : _reader(reader), _missing(missing), _defaults(defaults) {}

   void Execute(Brask::Ref<Any> &result) {
      // Nothing else assigns _version, so its value comes from Begin. While it is null, the field
      // version checks below are switched off.
      const Type *root = _reader->Begin(_version);
      ReadValue(nullptr, root, result);
      _reader->End();
   }

private:
   void ReadValue(Context ctx, const Type *t, Brask::Ref<Any> &result);
   void ReadDataObject(const Type *d, Brask::Ref<Any> &result);
   void ReadProperty(DataObject *o, const DataProperty *p);
   void ReadArray(Context ctx, const ArrayType *a, Brask::Ref<Any> &result);
   void ReadObjectArray(Context ctx, const Type *item, Brask::Ref<Any> &result);
   void ReadEnumArray(Context ctx, const Type *item, Brask::Ref<Any> &result);
   template <class T, class Read>
   void ReadTypedArray(Context ctx, Brask::Ref<Any> &result, Read read);
   // The element count rule: false when no array is to be made (result then is null).
   bool CountElements(Context ctx, int32_t &n, Brask::Ref<Any> &result);
   void RegisterLinkable(Any *value);
   std::string LinkKey(Any *value);

   // An absent scalar sets the result to null. The enum and reference branches of ReadValue differ
   // here: they leave the result as it was.
   template <class T, class Read>
   void ReadScalar(Context ctx, Brask::Ref<Any> &result, Read read) {
      T local{};
      if (read(ctx, local)) {
         result = Box<T>(local);
      } else {
         result = nullptr;
      }
   }

   Brask::Ref<DeserializationVisitor> _reader;
   std::map<std::string, DataObject *> _linkables;
   const Version *_version = nullptr;
   MissingFieldList *_missing;
   const MoRefDefaults *_defaults;
};

// A null type means "use the declared type of the field in the context", which is how ReadProperty
// calls it. With neither a type nor a context there is nothing to read. Several paths return
// without touching result, so a caller should pass an empty reference.
void Run::ReadValue(Context ctx, const Type *t, Brask::Ref<Any> &result) {
   if (!t) {
      if (!ctx) {
         return;
      }
      if (_version && !ctx->field->IsCompatible(_version)) {
         auto *p = dynamic_cast<const DataProperty *>(ctx->field);
         auto *o = dynamic_cast<DataObject *>(result.GetPtr());
         if (_missing && !ctx->field->IsOptional() && p && o) {
            _missing->push_back({p, Brask::Ref<DataObject>(o)});
         }
         return;
      }
      t = ctx->field->GetType();
   }
   // The type is exchanged for the one FindAncestor gives for this version. If there is none,
   // nothing is read and result stays as it was.
   t = Type::FindAncestor(t, _version);
   if (!t) {
      return;
   }
   // Primitive kinds are finished here, so the switch below needs cases only for the remaining
   // kinds.
   if (WithPrimitiveReader(t->GetKind(), _reader.GetPtr(), [&](auto type, auto read) {
          ReadScalar<typename decltype(type)::type>(ctx, result, read);
       })) {
      return;
   }
   switch (t->GetKind()) {
   case kKindAny: {
      const Type *c = _reader->BeginAny(ctx);
      if (c) {
         // The reader has to name a concrete type. Accepting Any again would call this same branch
         // with the same context and get no closer to a value.
         if (c->GetKind() == kKindAny) {
            if (ctx && ctx->field) {
               throw Brask::InvalidArgumentException(ctx->field->GetName());
            }
            throw Brask::InvalidArgumentException();
         }
         // Recurses with the unchanged context, so the concrete value is still read as part of the
         // same field or element.
         ReadValue(ctx, c, result);
      }
      _reader->EndAny(ctx);
      return;
   }
   case kKindEnum: {
      std::string name;
      if (_reader->DeserializeEnum(ctx, name)) {
         NarrowValue<const EnumType>(t)->CreateValue(name, result);
      }
      return;
   }
   case kKindDataObject: {
      const Type *d = _reader->BeginDataObject(ctx);
      if (d) {
         ReadDataObject(d, result);
      }
      // Called even when no object was begun, so that each Begin call has its End call.
      _reader->EndDataObject(ctx);
      return;
   }
   case kKindFault: {
      // The message arrives with the start of the fault, before the object exists. It waits in
      // this variable until the fields have been read.
      std::string message;
      const Type *d = _reader->BeginFault(ctx, message);
      if (d) {
         ReadDataObject(d, result);
         // ReadDataObject creates nothing when the version has no matching ancestor, so the result
         // can still be empty.
         if (result) {
            NarrowValue<MethodFault>(result.GetPtr())->msg = message;
         }
      }
      _reader->EndFault(ctx);
      return;
   }
   case kKindManagedObject: {
      Brask::Ref<MoRef> ref;
      if (_reader->DeserializeMoRef(ctx, ref, _defaults)) {
         result = ref.GetPtr();
      }
      return;
   }
   case kKindArray:
      return ReadArray(ctx, NarrowValue<const ArrayType>(t), result);
   default:
      PEKTRA_NOT_REACHED();
   }
}

void Run::ReadDataObject(const Type *d, Brask::Ref<Any> &result) {
   if (!d) {
      result = nullptr;
      return;
   }
   // The reader may have named a more derived type than the declared one that ReadValue already
   // adjusted, so the version check is repeated for it.
   d = Type::FindAncestor(d, _version);
   if (!d) {
      return;
   }
   auto *type = NarrowValue<const DataObjectType>(d);
   Brask::Ref<DataObject> object;
   type->CreateInstance(object);
   // Stored before the fields are read. If a field throws, result already holds the partly filled
   // object.
   result = object.GetPtr();
   // The reader is asked for fields in the order of this list, whatever order the input has them
   // in.
   for (const DataProperty *p : type->GetPropertyList()) {
      // A field newer than the version cannot be in the input, so asking for it would make a
      // required one fail. It is skipped instead, and a required one is recorded together with its
      // object so the caller can fill it in.
      if (_version && !p->IsCompatible(_version)) {
         if (_missing && !p->IsOptional()) {
            _missing->push_back({p, object});
         }
         continue;
      }
      ReadProperty(object.GetPtr(), p);
   }
}

// Reads one field and stores it through the description's setter. Scalars go into a typed local
// and straight to the setter without being boxed; object-like kinds go through ReadValue.
void Run::ReadProperty(DataObject *o, const DataProperty *p) {
   // The index -1 stands for the field as a whole. Array elements use the same field with indexes
   // from 0.
   FieldContext field{p, -1};
   Context ctx = &field;
   uint32_t kind = p->GetType()->GetKind();
   bool present = false;
   switch (kind) {
// The setter runs only when the reader found a value, so an absent optional field stays unset and
// does not turn into 0 or an empty string. The braces give each case its own local.
#define PEKTRA_PROPERTY(K, T, op, setter) \
   case K: {                              \
      T local{};                          \
      present = _reader->op(ctx, local);  \
      if (present) {                      \
         p->setter(o, local);             \
      }                                   \
      break;                              \
   }
      PEKTRA_PROPERTY(kKindBool, bool, DeserializeBool, SetBool)
      PEKTRA_PROPERTY(kKindByte, int8_t, DeserializeByte, SetByte)
      PEKTRA_PROPERTY(kKindShort, int16_t, DeserializeShort, SetShort)
      PEKTRA_PROPERTY(kKindInt, int32_t, DeserializeInt, SetInt)
      PEKTRA_PROPERTY(kKindLong, int64_t, DeserializeLong, SetLong)
      PEKTRA_PROPERTY(kKindFloat, float, DeserializeFloat, SetFloat)
      PEKTRA_PROPERTY(kKindDouble, double, DeserializeDouble, SetDouble)
      PEKTRA_PROPERTY(kKindString, std::string, DeserializeString, SetString)
      PEKTRA_PROPERTY(kKindDateTime, Brask::DateTime, DeserializeDateTime, SetDateTime)
      PEKTRA_PROPERTY(kKindBinary, Binary, DeserializeBinary, SetBinary)
      PEKTRA_PROPERTY(kKindTypeName, std::string, DeserializeTypeName, SetString)
      PEKTRA_PROPERTY(kKindMethodName, std::string, DeserializeMethodName, SetString)
      PEKTRA_PROPERTY(kKindPropertyPath, std::string, DeserializePropertyPath, SetString)
      PEKTRA_PROPERTY(kKindEnum, std::string, DeserializeEnum, SetEnum)
#undef PEKTRA_PROPERTY
   case kKindUri: {
      // Written out because the reader fills a string while the setter takes a Uri, and the macro
      // passes one and the same variable to both.
      std::string local;
      present = _reader->DeserializeUri(ctx, local);
      if (present) {
         p->SetUri(o, Uri(local));
      }
      break;
   }
   case kKindManagedObject: {
      Brask::Ref<MoRef> ref;
      present = _reader->DeserializeMoRef(ctx, ref, _defaults);
      if (present) {
         p->SetAny(o, ref.GetPtr());
      }
      break;
   }
   case kKindAny:
   case kKindDataObject:
   case kKindFault:
   case kKindArray: {
      Brask::Ref<Any> value;
      // The null type makes ReadValue take the field's declared type. The reference starts empty,
      // so a value that is not there is recognised below by its null pointer.
      ReadValue(ctx, nullptr, value);
      present = value.GetPtr() != nullptr;
      if (present) {
         p->SetAny(o, value.GetPtr());
         if (p->IsLinkable()) {
            RegisterLinkable(value.GetPtr());
         }
         if (kind == kKindArray) {
            present = NarrowValue<Collection>(value.GetPtr())->GetLength() > 0;
         }
      }
      break;
   }
   default:
      PEKTRA_NOT_REACHED();
   }
   // A required array without elements is how the writer sends an empty one: it stays unset,
   // so that every value written reads back.
   if (!present && !p->IsOptional() && kind != kKindArray) {
      // An absent required field ends the whole read, not just this object. The part before the
      // dot is the name of the field's type, not of the object that contains the field.
      throw Brask::InvalidArgumentException(p->GetType()->GetQualifiedName() + "." + p->GetName());
   }
}

// Opens the array and decides whether an empty one is worth creating. For a field of a declared
// array type, a count of 0 gives null. At the root, or in a field declared as Any, it gives an
// empty array, since only the array object itself still tells the element type there.
bool Run::CountElements(Context ctx, int32_t &n, Brask::Ref<Any> &result) {
   n = _reader->BeginArray(ctx);
   if (ctx && n < 1 && ctx->field && ctx->field->GetType()->GetKind() != kKindAny) {
      result = nullptr;
      // The array is closed here when false is returned, so the callers must return at once and
      // not call EndArray again.
      _reader->EndArray(ctx);
      return false;
   }
   return true;
}

// Picks the reading method by the kind of the elements, because each group needs a different
// container. An array whose elements are arrays themselves has no case and ends in the fault
// below.
void Run::ReadArray(Context ctx, const ArrayType *a, Brask::Ref<Any> &result) {
   const Type *item = a->GetItemType();
   uint32_t k = item->GetKind();
   if (WithPrimitiveReader(k, _reader.GetPtr(), [&](auto type, auto read) {
          ReadTypedArray<typename decltype(type)::type>(ctx, result, read);
       })) {
      return;
   }
   switch (k) {
   case kKindAny:
   case kKindDataObject:
   case kKindFault:
   case kKindManagedObject:
      return ReadObjectArray(ctx, item, result);
   case kKindEnum:
      return ReadEnumArray(ctx, item, result);
   default: {
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      // The details go to the log only. The fault that the caller receives carries just a general
      // reason.
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError, "Failed to deserialize an array: type=%1", k);
         // At the root there is no field to name, so this second record is written only inside a
         // field.
         if (ctx && ctx->field) {
            Brask::Service::Log(logger, Brask::Service::kLogError, "Field name: %1 Field type: %2 Array type: %3",
                                ctx->field->GetName(), ctx->field->GetType()->GetQualifiedName(),
                                item->GetQualifiedName());
         }
      }
      Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
      fault->reason = "internal error";
      fault->ThrowFault();
   }
   }
}

template <class T, class Read>
void Run::ReadTypedArray(Context ctx, Brask::Ref<Any> &result, Read read) {
   int32_t n = 0;
   if (!CountElements(ctx, n, result)) {
      return;
   }
   Brask::Ref<Array<T>> array(new Array<T>());
   // The count can be zero or negative here when an empty array is allowed. Converted to size_t,
   // -1 would become a huge number, so only positive counts are reserved.
   if (n > 0) {
      array->GetValues().reserve(static_cast<size_t>(n));
   }
   for (int32_t i = 0; i < n; ++i) {
      // Each element gets its own context with the field and its position. At the root there is no
      // field, and only the index is passed.
      FieldContext element{ctx ? ctx->field : nullptr, i};
      T local{};
      // The return value is not needed: an absent element is appended as the type's zero value, so
      // the others keep their positions. Of three integers 5, absent, 7 the array holds 5, 0, 7.
      read(&element, local);
      array->Append(local);
   }
   // Assigned only after the last element, so an exception in the loop leaves result unchanged.
   result = array.GetPtr();
   _reader->EndArray(ctx);
}

void Run::ReadEnumArray(Context ctx, const Type *item, Brask::Ref<Any> &result) {
   auto *type = NarrowValue<const EnumType>(item);
   int32_t n = 0;
   if (!CountElements(ctx, n, result)) {
      return;
   }
   // The C++ type of the enum is not known here, only its description. The names are therefore
   // collected as strings first, and the enum type turns them into its own array in one step.
   Brask::Ref<Array<std::string>> names(new Array<std::string>());
   if (n > 0) {
      names->GetValues().reserve(static_cast<size_t>(n));
   }
   for (int32_t i = 0; i < n; ++i) {
      FieldContext element{ctx ? ctx->field : nullptr, i};
      std::string name;
      _reader->DeserializeEnum(&element, name);
      names->Append(name);
   }
   type->FromNameArray(names.GetPtr(), result);
   _reader->EndArray(ctx);
}

void Run::ReadObjectArray(Context ctx, const Type *item, Brask::Ref<Any> &result) {
   int32_t n = 0;
   if (!CountElements(ctx, n, result)) {
      return;
   }
   Brask::Ref<Any> created;
   // Data objects and faults have an array class of their own, which only their type description
   // can create. Any and object references have none to ask for, so their arrays are created
   // directly.
   switch (item->GetKind()) {
   case kKindAny:
      created = new DataArray<Any>();
      break;
   case kKindManagedObject:
      created = new DataArray<MoRef>();
      break;
   default:
      NarrowValue<const DataObjectType>(item)->CreateArrayInstance(created);
      break;
   }
   auto *array = NarrowValue<DataArrayBase>(created.GetPtr());
   for (int32_t i = 0; i < n; ++i) {
      FieldContext element{ctx ? ctx->field : nullptr, i};
      // Must be a new reference for each element. ReadValue leaves it untouched when there is no
      // value, so a shared variable would repeat the previous element.
      Brask::Ref<Any> value;
      ReadValue(&element, item, value);
      // An absent element is appended as null and keeps its place.
      array->AppendAny(value.GetPtr());
   }
   result = created;
   _reader->EndArray(ctx);
}

void Run::RegisterLinkable(Any *value) {
   if (value->GetType()->GetKind() == kKindArray) {
      auto *array = NarrowValue<DataArrayBase>(value);
      for (const Brask::Ref<Any> &element : array->GetItems()) {
         // Arrays may hold null for absent elements, and those have no key to read.
         if (element) {
            _linkables[LinkKey(element.GetPtr())] = NarrowValue<DataObject>(element.GetPtr());
         }
      }
      return;
   }
   _linkables[LinkKey(value)] = NarrowValue<DataObject>(value);
}

std::string Run::LinkKey(Any *value) {
   auto *object = NarrowValue<DataObject>(value);
   auto *type = NarrowValue<const DataObjectType>(value->GetType());
   const DataProperty *key = type->FindProperty("key");
   // A linkable object must have a field called "key". A type without one ends the read with an
   // exception, even if the input is otherwise complete.
   if (!key) {
      throw Brask::TypeMismatchException();
   }
   return key->GetString(object);
}

struct PoolHolder {
   std::atomic<Brask::Xml::XMLParserPool *> pool{nullptr};
   // Gives back the one reference that the holder owns. The exchange empties the pointer in the
   // same step, so it cannot be released twice.
   ~PoolHolder() {
      if (Brask::Xml::XMLParserPool *p = pool.exchange(nullptr)) {
         p->DecRef();
      }
   }
};

}  // namespace

// For callers that do not need to know which required fields the version lacked: they are skipped
// without a record.
void DeserializeValue(DeserializationVisitor *reader, Brask::Ref<Any> &result, const MoRefDefaults *defaults) {
   DeserializeValue(reader, nullptr, result, defaults);
}

// Missing fields are added to the caller's list, which is not cleared first, so entries from
// earlier reads stay in it.
void DeserializeValue(DeserializationVisitor *reader, MissingFieldList *missing, Brask::Ref<Any> &result,
                      const MoRefDefaults *defaults) {
   Run run(reader, missing, defaults);
   run.Execute(result);
}

// Reports bad input through the return value and errors, without raising a fault itself. A null
// type accepts any type, and null defaults stand for the library-wide ones.
bool TryDeserializeObject(Brask::Reader *input, Brask::Ref<Any> &result, const Version *version, const Type *type,
                          ResultFilter *filter, const MoRefDefaults *defaults, std::string &errors) {
   SerializedObjectParser parser;
   // Cleared up front so that text from an earlier call cannot be mistaken for this one's.
   errors.clear();
   if (!parser.Parse(*input, type ? type : GetAnyType(), version, result, errors,
                     defaults ? *defaults : defaultMoRefDefaults)) {
      return false;
   }
   MissingFieldList missing(parser.GetMissingFields());
   // The filter runs only after a successful parse that left required fields out. Without a filter
   // such an object is still returned as a success, with those fields unset.
   if (!missing.empty() && filter) {
      filter->Filter(nullptr, nullptr, &missing, nullptr);
   }
   return true;
}

void DeserializeObject(Brask::Reader *input, Brask::Ref<Any> &result, const Version *version, const Type *type,
                       ResultFilter *filter, const MoRefDefaults *defaults) {
   std::string errors;
   if (!TryDeserializeObject(input, result, version, type, filter, defaults, errors)) {
      // The parser's text goes to the log only, as the InvalidRequest raised below is thrown
      // without it.
      Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError, "%1", errors);
      }
      Brask::Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
      fault->ThrowFault();
   }
}

// Wraps the text in a reader and passes it on, so strings and streams share the same error
// handling.
void DeserializeObject(const std::string &text, Brask::Ref<Any> &result, const Version *version, const Type *type,
                       ResultFilter *filter, const MoRefDefaults *defaults) {
   Brask::Ref<Brask::StringReader> reader;
   Brask::CreateStringReader(text, &reader);
   DeserializeObject(reader.GetPtr(), result, version, type, filter, defaults);
}

// Returns a borrowed pointer: the holder keeps the pool until the process ends, and callers must
// not release it. No lock is taken. Threads that arrive together may each create a pool, but only
// one of them is published.
Brask::Xml::XMLParserPool *GetXmlParserPool() {
   static PoolHolder holder;
   if (Brask::Xml::XMLParserPool *existing = holder.pool.load(std::memory_order_acquire)) {
      return existing;
   }
   Brask::Ref<Brask::Xml::XMLParserPool> created;
   Brask::Xml::CreateXMLParserPool(created);
   Brask::Xml::XMLParserPool *expected = nullptr;
   Brask::Xml::XMLParserPool *candidate = created.GetPtr();
   if (holder.pool.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
      // The local reference gives up its count when the function returns, so the holder needs one
      // of its own. Until then the local one keeps the published pool alive.
      candidate->IncRef();
      return candidate;
   }
   // A failed exchange has put the winner's pointer into expected. The pool created here is
   // released along with the local reference.
   return expected;
}

}  // namespace Pektra
