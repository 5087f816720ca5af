// The serialization walk. It runs on an explicit stack of frames so that a deeply nested value
// (a long fault-cause chain, a generated tree) cannot exhaust the call stack.

#include "tamsk/lib/pektra/serializeVisitor.h"

#include <array>
#include <memory>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

namespace {

using Context = SerializationVisitor::Context;

// One pending item of the walk. A composite value passes through the stack twice: first unvisited,
// when its begin call is made and its children are pushed, then visited, when only its end call is
// left.
struct Frame {
   const void *value;  // field storage for kinds 1 to 15, else a Pektra::Any
   // Held by value, so every frame has its own copy. Visitors get a pointer into a local frame,
   // good only for the duration of the call.
   SerializationVisitor::FieldContext context;
   // Set for the root value, whose visitor calls get a null context.
   bool noContext;
   // May be null when value is null, so value has to be tested first.
   const Type *type;
   bool visited;
};

// Frames live in blocks of twelve that are kept for reuse while the walk runs, so pushing rarely
// allocates and a deep value grows the stack block by block.
class FrameStack {
public:
   static constexpr size_t kBlock = 12;

   bool Empty() const { return _size == 0; }
   void Push(const Frame &frame) {
      // A block is added only when all existing ones are full. With 12 frames in one block, 12 ==
      // 1 * 12 adds a second, and the 13th frame goes to block 1, slot 0. After popping back to 5
      // frames, later pushes fill the kept blocks again.
      if (_size == _blocks.size() * kBlock) {
         _blocks.push_back(std::make_unique<std::array<Frame, kBlock>>());
      }
      (*_blocks[_size / kBlock])[_size % kBlock] = frame;
      ++_size;
   }
   // Returns a copy, because the next Push may overwrite the slot. The stack must not be empty:
   // _size is unsigned and would wrap around.
   Frame Pop() {
      --_size;
      return (*_blocks[_size / kBlock])[_size % kBlock];
   }

private:
   std::vector<std::unique_ptr<std::array<Frame, kBlock>>> _blocks;
   size_t _size = 0;
};

// The descriptor of the "msg" string that flag 1 adds at the end of every fault.
const DataField *FaultMessageField() {
   // Both statics are built on the first call and then shared by all walks. C++ makes that
   // initialization happen once even when several threads arrive together.
   static const FieldRecord kRecord = {&Builtin::kString, kFieldOptional, "msg", nullptr, "pektl.version.version0"};
   static const std::unique_ptr<DataField> field(CreateDataField(kRecord));
   return field.get();
}

// A single traversal of one value for one visitor. The version returned by the visitor's Begin
// must be set before anything is dispatched, since the compatibility checks read it; with a null
// version Hidden hides nothing.
class Walk {
public:
   Walk(SerializationVisitor &visitor, uint32_t flags) : _visitor(visitor), _flags(flags) {}

   void SetVersion(const Version *version) { _version = version; }
   const Version *GetVersion() const { return _version; }

   void Push(const Frame &frame) { _stack.Push(frame); }
   void Run() {
      while (!_stack.Empty()) {
         Step();
      }
   }

   // A required array field without a value is reported as an empty array, BeginArray with null
   // and then EndArray, so the visitor can still write it. An optional array, a non-array field or
   // a missing field descriptor goes to SerializeUnset instead.
   void Unset(Context context, const DataField *field) {
      if (field && field->IsArray() && !field->IsOptional()) {
         _visitor.BeginArray(context, nullptr);
         _visitor.EndArray(context);
      } else {
         _visitor.SerializeUnset(context);
      }
   }

   // The dispatch of a value by its own type; frame.value is a Pektra::Any.
   void DispatchOwnType(Frame &frame, Context context) {
      // The value must not be null; both callers deal with null first. The runtime type replaces
      // the one in the frame, so a composite pushed again from here is closed according to its
      // real kind.
      const Any *value = static_cast<const Any *>(frame.value);
      frame.type = value->GetType();
      uint32_t kind = frame.type->GetKind();
      switch (kind) {
      case kKindUri:
      case kKindBinary:
         // A type the target version does not know is dropped without any visitor call, not even
         // SerializeUnset. Of the primitives only URI and binary are checked this way.
         if (Hidden(frame.type)) {
            return;
         }
         [[fallthrough]];
      case kKindBool:
      case kKindByte:
      case kKindShort:
      case kKindInt:
      case kKindLong:
      case kKindFloat:
      case kKindDouble:
      case kKindString:
      case kKindDateTime:
      case kKindTypeName:
      case kKindMethodName:
      case kKindPropertyPath:
         Primitive(kind, BoxedStorage(kind, value), context);
         return;
      case kKindEnum: {
         if (Hidden(frame.type)) {
            return;
         }
         auto *type = static_cast<const EnumType *>(frame.type);
         const std::string *name;
         try {
            name = &type->GetValueNameOf(value);
         } catch (const Brask::InvalidArgumentException &) {
            return;  // a boxed value without a name is left out
         }
         _visitor.SerializeEnum(context, type, *name);
         return;
      }
      default:
         if (!Structured(frame, context)) {
            PEKTRA_NOT_REACHED();
         }
      }
   }

private:
   bool Hidden(const Type *type) const { return _version && !type->IsCompatible(_version); }

   // Gives the address of the value inside a box, so that Primitive can serve boxed values and raw
   // field storage alike. The casts are unchecked: kind must be the kind of the value's own type.
   static const void *BoxedStorage(uint32_t kind, const Any *value) {
      switch (kind) {
      case kKindBool:
         // The namespace is spelled out because Walk has a member function named Primitive, which
         // hides the class template inside this class.
         return &static_cast<const Pektra::Primitive<bool> *>(value)->GetValue();
      case kKindByte:
         return &static_cast<const Pektra::Primitive<int8_t> *>(value)->GetValue();
      case kKindShort:
         return &static_cast<const Pektra::Primitive<int16_t> *>(value)->GetValue();
      case kKindInt:
         return &static_cast<const Pektra::Primitive<int32_t> *>(value)->GetValue();
      case kKindLong:
         return &static_cast<const Pektra::Primitive<int64_t> *>(value)->GetValue();
      case kKindFloat:
         return &static_cast<const Pektra::Primitive<float> *>(value)->GetValue();
      case kKindDouble:
         return &static_cast<const Pektra::Primitive<double> *>(value)->GetValue();
      case kKindString:
         return &static_cast<const Pektra::Primitive<std::string> *>(value)->GetValue();
      case kKindDateTime:
         return &static_cast<const Pektra::Primitive<Brask::DateTime> *>(value)->GetValue();
      case kKindUri:
         return &static_cast<const Pektra::Primitive<Uri> *>(value)->GetValue();
      case kKindBinary:
         return &static_cast<const Pektra::Primitive<Binary> *>(value)->GetValue();
      case kKindTypeName:
         return &static_cast<const Pektra::Primitive<TypeName> *>(value)->GetValue();
      case kKindMethodName:
         return &static_cast<const Pektra::Primitive<MethodName> *>(value)->GetValue();
      case kKindPropertyPath:
         return &static_cast<const Pektra::Primitive<PropertyPath> *>(value)->GetValue();
      default:
         PEKTRA_NOT_REACHED();
      }
   }

   // One primitive of kinds 1 to 14 from its stored form.
   void Primitive(uint32_t kind, const void *p, Context context) {
      // p must point to the storage type that belongs to kind, as nothing here verifies it. The
      // URI, type name, method name and property path wrappers are unpacked to their text, while a
      // Binary is handed over whole.
      switch (kind) {
      case kKindBool:
         _visitor.SerializeBool(context, *static_cast<const bool *>(p));
         return;
      case kKindByte:
         _visitor.SerializeByte(context, *static_cast<const int8_t *>(p));
         return;
      case kKindShort:
         _visitor.SerializeShort(context, *static_cast<const int16_t *>(p));
         return;
      case kKindInt:
         _visitor.SerializeInt(context, *static_cast<const int32_t *>(p));
         return;
      case kKindLong:
         _visitor.SerializeLong(context, *static_cast<const int64_t *>(p));
         return;
      case kKindFloat:
         _visitor.SerializeFloat(context, *static_cast<const float *>(p));
         return;
      case kKindDouble:
         _visitor.SerializeDouble(context, *static_cast<const double *>(p));
         return;
      case kKindString:
         _visitor.SerializeString(context, *static_cast<const std::string *>(p));
         return;
      case kKindDateTime:
         _visitor.SerializeDateTime(context, *static_cast<const Brask::DateTime *>(p));
         return;
      case kKindUri:
         _visitor.SerializeUri(context, static_cast<const Uri *>(p)->text);
         return;
      case kKindBinary:
         _visitor.SerializeBinary(context, *static_cast<const Binary *>(p));
         return;
      case kKindTypeName:
         _visitor.SerializeTypeName(context, static_cast<const TypeName *>(p)->text);
         return;
      case kKindMethodName:
         _visitor.SerializeMethodName(context, static_cast<const MethodName *>(p)->text);
         return;
      case kKindPropertyPath:
         _visitor.SerializePropertyPath(context, static_cast<const PropertyPath *>(p)->text);
         return;
      default:
         PEKTRA_NOT_REACHED();
      }
   }

   template <class T, class Fn>
   void EachElement(const Any *array, const DataField *field, Fn &&fn) {
      // T must be the element type the array was made with. One context object serves all elements
      // and only its index changes, so fn must not keep the pointer.
      const auto &values = static_cast<const Array<T> *>(array)->GetValues();
      SerializationVisitor::FieldContext element{field, 0};
      for (size_t i = 0; i < values.size(); ++i) {
         element.index = static_cast<int32_t>(i);
         // The copy gives fn a real T whose address can be taken, even if the container returns a
         // proxy, as std::vector<bool> does.
         const T value = values[i];
         fn(&element, value);
      }
   }

   void PrimitiveElements(uint32_t kind, const Any *array, const DataField *field) {
      // The tag argument only carries the element type into the generic lambda; its value is not
      // used. Primitive elements have no children, so they are written at once without frames.
      auto each = [&](auto tag) {
         using T = decltype(tag);
         EachElement<T>(array, field, [&](Context c, const T &v) { Primitive(kind, &v, c); });
      };
      switch (kind) {
      case kKindBool:
         each(bool{});
         return;
      case kKindByte:
         each(int8_t{});
         return;
      case kKindShort:
         each(int16_t{});
         return;
      case kKindInt:
         each(int32_t{});
         return;
      case kKindLong:
         each(int64_t{});
         return;
      case kKindFloat:
         each(float{});
         return;
      case kKindDouble:
         each(double{});
         return;
      case kKindString:
         each(std::string{});
         return;
      case kKindDateTime:
         each(Brask::DateTime{});
         return;
      case kKindUri:
         each(Uri{});
         return;
      case kKindBinary:
         each(Binary{});
         return;
      case kKindTypeName:
         each(TypeName{});
         return;
      case kKindMethodName:
         each(MethodName{});
         return;
      case kKindPropertyPath:
         each(PropertyPath{});
         return;
      default:
         PEKTRA_NOT_REACHED();
      }
   }

   // References, and data objects, faults and arrays met for the first time; false for any
   // other kind.
   bool Structured(Frame &frame, Context context) {
      // A false result lets the caller decide what an unexpected kind means; both callers treat it
      // as unreachable. References are written at once and need no second visit.
      switch (frame.type->GetKind()) {
      case kKindDataObject:
      case kKindFault:
      case kKindArray:
         Composite(frame, context);
         return true;
      case kKindManagedObject:
         _visitor.SerializeMoRef(context, static_cast<const MoRef *>(frame.value));
         return true;
      default:
         return false;
      }
   }

   // Data objects, faults and arrays met for the first time.
   void Composite(Frame &frame, Context context) {
      uint32_t kind = frame.type->GetKind();
      if (kind == kKindArray) {
         if (Hidden(frame.type)) {
            return;
         }
         StartArray(frame, context);
         return;
      }
      // When no ancestor is found for the version, the whole object is left out, with neither a
      // begin nor an end call. The ancestor serves only as a test here: the visitor still receives
      // the object itself.
      if (!Type::FindAncestor(frame.type, _version)) {
         return;
      }
      // The object goes back below its fields, so its end call comes after all of them. For fields
      // a and b the stack holds object, b, a from bottom to top; a and everything nested in it
      // finish before b, and the object comes out last.
      frame.visited = true;
      _stack.Push(frame);
      if (kind == kKindFault) {
         _visitor.BeginFault(context, static_cast<const MethodFault *>(frame.value));
      } else {
         _visitor.BeginDataObject(context, static_cast<const DataObject *>(frame.value));
      }
      // The value is cast straight from a void pointer, here and in the begin calls above. That
      // relies on Any, DataObject and MethodFault beginning at the same address within an object.
      PushFields(static_cast<const DataObject *>(frame.value));
   }

   void PushFields(const DataObject *object) {
      const auto &properties = object->GetDataType()->GetPropertyList();
      // Pushed last to first, so that the fields pop in declaration order.
      for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
         const DataProperty *property = *it;
         if (_version && !property->IsCompatible(_version)) {
            continue;
         }
         const void *value = property->GetPointer(object);
         // An unset field gets a frame too, with a null type, so that Step reports it at its
         // proper place among the other fields.
         Frame field{value, {property, -1}, false, nullptr, false};
         if (value) {
            const Type *declared = property->GetType();
            uint32_t kind = declared->GetKind();
            // Objects, faults and arrays take their runtime type, so a field declared with a base
            // type is treated as what it holds. Other kinds keep the declared type: for primitives
            // and enums the pointer is plain field storage, not an Any, and an Any field is
            // resolved later by DispatchOwnType.
            field.type = kind == kKindDataObject || kind == kKindFault || kind == kKindArray
                            ? static_cast<const Any *>(value)->GetType()
                            : declared;
         }
         _stack.Push(field);
      }
   }

   void StartArray(Frame &frame, Context context) {
      const Any *array = static_cast<const Any *>(frame.value);
      const Type *itemType = static_cast<const ArrayType *>(frame.type)->GetItemType();
      // Elements report the field of the array that holds them, together with their own index. For
      // a root array the field is null.
      const DataField *field = frame.noContext ? nullptr : frame.context.field;
      _visitor.BeginArray(context, array);
      uint32_t itemKind = itemType->GetKind();
      switch (itemKind) {
      case kKindAny:
      case kKindDataObject:
      case kKindFault:
      case kKindManagedObject: {
         frame.visited = true;
         _stack.Push(frame);
         const auto &items = static_cast<const DataArrayBase *>(array)->GetItems();
         // Counting down makes the items pop in ascending order: three items are pushed as 2, 1,
         // 0. An empty array pushes none, so its visited frame is next and EndArray follows
         // directly. The frames carry the declared item type, but PushFields reads the properties
         // from the object itself, so a derived item keeps its additional fields.
         for (size_t i = items.size(); i-- > 0;) {
            _stack.Push({items[i].GetPtr(), {field, static_cast<int32_t>(i)}, false, itemType, false});
         }
         return;
      }
      case kKindEnum: {
         auto *enumType = static_cast<const EnumType *>(itemType);
         Brask::Ref<Any> names;
         try {
            // All names are resolved before the first element is written. A single value without a
            // name turns into a SystemError naming the enum type, whereas DispatchOwnType silently
            // skips such a value when it is boxed.
            enumType->ToNameArray(array, names);
         } catch (const Brask::InvalidArgumentException &) {
            Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
            fault->reason = enumType->GetQualifiedName();
            fault->ThrowFault();
         }
         EachElement<std::string>(names.GetPtr(), field, [&](Context c, const std::string &name) {
            _visitor.SerializeEnum(c, enumType, name);
         });
         _visitor.EndArray(context);
         return;
      }
      default:
         // Every element is written within this call, so the array needs no second frame and is
         // closed right here.
         PrimitiveElements(itemKind, array, field);
         _visitor.EndArray(context);
         return;
      }
   }

   void Step() {
      Frame frame = _stack.Pop();
      Context context = frame.noContext ? nullptr : &frame.context;
      // This test comes before any use of frame.type, which may be null for an unset field.
      if (!frame.visited && !frame.value) {
         Unset(context, frame.context.field);
         return;
      }
      uint32_t kind = frame.type->GetKind();
      // Second visit: the children are done and only the closing call remains.
      if (frame.visited) {
         switch (kind) {
         case kKindDataObject:
            _visitor.EndDataObject(context);
            return;
         case kKindFault:
            if (_flags & kSerializeFaultMessage) {
               // By now the fault's own fields have been popped, so msg comes last, just before
               // EndFault. It is added without a version check.
               SerializationVisitor::FieldContext message{FaultMessageField(), -1};
               _visitor.SerializeString(&message, static_cast<const MethodFault *>(frame.value)->msg);
            }
            _visitor.EndFault(context);
            return;
         case kKindArray:
            _visitor.EndArray(context);
            return;
         default:
            PEKTRA_NOT_REACHED();
         }
      }
      switch (kind) {
      case kKindAny:
         DispatchOwnType(frame, context);
         return;
      case kKindUri:
      case kKindBinary:
         if (Hidden(frame.type)) {
            return;
         }
         Primitive(kind, frame.value, context);
         return;
      case kKindEnum: {
         if (Hidden(frame.type)) {
            return;
         }
         auto *type = static_cast<const EnumType *>(frame.type);
         const std::string *name = nullptr;
         try {
            // Here the value is the raw int32 of an enum field. A number without a name counts as
            // impossible, unlike the boxed case, which is skipped.
            name = &type->GetValueName(*static_cast<const int32_t *>(frame.value));
         } catch (const Brask::InvalidArgumentException &) {
            PEKTRA_NOT_REACHED();
         }
         _visitor.SerializeEnum(context, type, *name);
         return;
      }
      default:
         // URI, binary and enum were handled above. The range test relies on the primitive kinds
         // being numbered without gaps from kKindBool to kKindPropertyPath.
         if (kind >= kKindBool && kind <= kKindPropertyPath) {
            Primitive(kind, frame.value, context);
         } else if (!Structured(frame, context)) {
            PEKTRA_NOT_REACHED();
         }
      }
   }

   SerializationVisitor &_visitor;
   uint32_t _flags;
   const Version *_version = nullptr;
   FrameStack _stack;
};

}  // namespace

void Serialize(const Any *value, SerializationVisitor &visitor, uint32_t flags) {
   if (!value) {
      return;
   }
   Walk walk(visitor, flags);
   walk.SetVersion(visitor.Begin(nullptr, value));
   // The Any type makes the first Step dispatch the root by its runtime type.
   walk.Push({value, {nullptr, -1}, true, GetAnyType(), false});
   walk.Run();
   visitor.End(nullptr);
}

void SerializeField(const DataField *field, const Any *value, SerializationVisitor &visitor, uint32_t flags) {
   if (!field) {
      Serialize(value, visitor, flags);
      return;
   }
   const SerializationVisitor::FieldContext context{field, -1};
   Walk walk(visitor, flags);
   walk.SetVersion(visitor.Begin(&context, value));
   // For a field the version does not know, Begin and End are still called, with nothing in
   // between.
   if (!walk.GetVersion() || field->IsCompatible(walk.GetVersion())) {
      if (!value) {
         walk.Unset(&context, field);
      } else {
         Frame frame{value, context, false, GetAnyType(), false};
         // A primitive or enum is finished by this call, and Run then finds an empty stack. A
         // composite has pushed itself and its children, which Run works off. The pushed frame is
         // a copy with its own context, so its end call reports the same field.
         walk.DispatchOwnType(frame, &frame.context);
         walk.Run();
      }
   }
   visitor.End(&context);
}

void SerializeToWriter(const Any *value, Brask::Writer &writer, const Version *version) {
   SoapSerializationVisitor visitor(writer, version, nullptr, nullptr, SoapSerializationVisitor::kWrapFaults);
   Serialize(value, visitor, 0);
}

std::string SerializeToString(const Any *value, size_t reserve, const Version *version) {
   std::string out;
   // Only a capacity hint: a longer result still grows the string.
   out.reserve(reserve);
   Brask::ScratchStringWriter writer(out);
   SerializeToWriter(value, writer, version);
   return out;
}

}  // namespace Pektra
