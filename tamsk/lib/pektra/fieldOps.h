#pragma once

// Helpers of the generated code: the six field functions of a data type, equality and difference
// of single fields, the five enumeration functions, and the argument and result conversions of
// dispatchers. Each works on a field's stored form, so a generated switch case is one call.
// Included only by generated source files.

#include <cstring>
#include <type_traits>
#include <utility>

#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {
namespace FieldOps {

template <class T>
struct RefTraits : std::false_type {};
template <class T>
struct RefTraits<Brask::Ref<T>> : std::true_type {
   using Element = T;
};
template <class T>
struct OptTraits : std::false_type {};
template <class T>
struct OptTraits<Optional<T>> : std::true_type {
   using Value = T;
};

// Racing getters install one array; the slot is only read under its address stripe.
template <class A>
A *InstallArray(Brask::Ref<A> &slot) {
   return Brask::CreateOnce(slot, [] { return Brask::Ref<A>(new A()); }).GetPtr();
}

template <class T>
void Get(T &f, void *out) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      auto &o = *static_cast<Brask::Ref<Any> *>(out);
      if constexpr (std::is_base_of_v<Collection, E>) {
         o = static_cast<Any *>(InstallArray(f));
      } else {
         o = static_cast<Any *>(f.GetPtr());
      }
   } else if constexpr (OptTraits<T>::value) {
      using V = typename OptTraits<T>::Value;
      if constexpr (std::is_enum_v<V>) {
         *static_cast<int32_t *>(out) = static_cast<int32_t>(f.value);
      } else {
         *static_cast<V *>(out) = f.value;
      }
   } else if constexpr (std::is_enum_v<T>) {
      *static_cast<int32_t *>(out) = static_cast<int32_t>(f);
   } else {
      *static_cast<T *>(out) = f;
   }
}

template <class T>
const void *GetPointer(const T &f) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      if constexpr (std::is_base_of_v<Collection, E>) {
         return f && f->GetLength() > 0 ? static_cast<const Any *>(f.GetPtr()) : nullptr;
      } else {
         return static_cast<const Any *>(f.GetPtr());
      }
   } else if constexpr (OptTraits<T>::value) {
      return f.isSet ? &f.value : nullptr;
   } else {
      return &f;
   }
}

template <class T>
void Set(T &f, const void *value) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      Any *v = const_cast<Any *>(*static_cast<const Any *const *>(value));
      f = NarrowValue<E>(v);
   } else if constexpr (OptTraits<T>::value) {
      using V = typename OptTraits<T>::Value;
      if constexpr (std::is_enum_v<V>) {
         f = static_cast<V>(*static_cast<const int32_t *>(value));
      } else {
         f = *static_cast<const V *>(value);
      }
   } else if constexpr (std::is_enum_v<T>) {
      f = static_cast<T>(*static_cast<const int32_t *>(value));
   } else {
      f = *static_cast<const T *>(value);
   }
}

template <class T>
void Swap(T &f, void *location) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      auto &r = *static_cast<Brask::Ref<Any> *>(location);
      E *incoming = NarrowValue<E>(r.GetPtr());
      Brask::Ref<Any> old(static_cast<Any *>(f.GetPtr()));
      f = incoming;
      r = std::move(old);
   } else {
      std::swap(f, *static_cast<T *>(location));
   }
}

template <class T>
bool IsSet(const T &f) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      if constexpr (std::is_base_of_v<Collection, E>) {
         return f && f->GetLength() > 0;
      } else {
         return static_cast<bool>(f);
      }
   } else if constexpr (OptTraits<T>::value) {
      return f.isSet;
   } else {
      return true;
   }
}

template <class T>
void Reset(T &f) {
   if constexpr (RefTraits<T>::value) {
      f = nullptr;
   } else if constexpr (OptTraits<T>::value) {
      f.Reset();
   }
}

template <class T>
Brask::Ref<T> CloneRef(const Brask::Ref<T> &r) {
   return r ? Brask::Ref<T>(static_cast<T *>(r->Clone())) : Brask::Ref<T>();
}

// Equality of one field of two objects of the same class.
template <class T>
bool FieldEqual(const T &a, const T &b, uint32_t flags, bool partial) {
   if constexpr (RefTraits<T>::value) {
      return AreEqual(a.GetPtr(), b.GetPtr(), flags, partial);
   } else if constexpr (OptTraits<T>::value) {
      return a == b || (partial && !b.isSet);
   } else {
      return ValueEquals(a, b);
   }
}

template <class T>
void FieldDiff(const T &a, const T &b, const std::string &prefix, const char *field, uint32_t flags,
               ChangeCollector &collector) {
   if constexpr (RefTraits<T>::value) {
      DiffField(a.GetPtr(), b.GetPtr(), prefix, field, flags, collector);
   } else if (!FieldEqual(a, b, flags, false)) {
      collector.AddChanged(prefix + field);
   }
}

// The five functions of an enumeration's value class.
template <class E>
struct EnumFunctions {
   static int32_t Unbox(const Any *value) {
      return static_cast<int32_t>(NarrowValue<const Primitive<E>>(value)->GetValue());
   }
   static Any *BoxValue(int32_t ordinal) { return new Primitive<E>(static_cast<E>(ordinal)); }
   static void ToNames(const Any *array, const EnumType *type, Brask::Ref<Any> &out) {
      const Array<E> *values = NarrowValue<const Array<E>>(array);
      auto *names = new Array<std::string>();
      out = names;
      if (values) {
         for (E e : values->GetValues()) {
            names->Append(type->GetValueName(static_cast<int32_t>(e)));
         }
      }
   }
   static Any *FromNames(const Any *names, const EnumType *type) {
      const Array<std::string> *in = NarrowValue<const Array<std::string>>(names);
      std::vector<E> values;
      if (in) {
         for (const std::string &name : in->GetValues()) {
            values.push_back(static_cast<E>(type->GetOrdinal(name)));
         }
      }
      return new Array<E>(std::move(values));
   }
   static Any *NewArray() { return new Array<E>(); }
};

// Dispatcher conversions.
template <class I>
I *NarrowTarget(ManagedObject *target) {
   I *result = dynamic_cast<I *>(target);
   if (!result) {
      if (target) {
         Brask::ThrowTypeMismatchException(typeid(I), typeid(*target));
      }
      Brask::ThrowTypeMismatchException(typeid(I), typeid(std::nullptr_t));
   }
   return result;
}

inline Any *ArgAt(MethodArgs &args, size_t i) { return i < args.size() ? args[i].GetPtr() : nullptr; }

template <class T>
T ArgValue(MethodArgs &args, size_t i) {
   Any *a = ArgAt(args, i);
   if (!a) {
      return T{};
   }
   return NarrowValue<Primitive<T>>(a)->GetValue();
}

template <class T>
Optional<T> ArgOptional(MethodArgs &args, size_t i) {
   Any *a = ArgAt(args, i);
   if (!a) {
      return Optional<T>();
   }
   return Optional<T>(NarrowValue<Primitive<T>>(a)->GetValue());
}

template <class T>
T *ArgObject(MethodArgs &args, size_t i) {
   return NarrowValue<T>(ArgAt(args, i));
}

template <class T>
void StoreResult(const T &r, Brask::Ref<Any> &result) {
   if constexpr (RefTraits<T>::value) {
      result = static_cast<Any *>(r.GetPtr());
   } else if constexpr (OptTraits<T>::value) {
      if (r.isSet) {
         result = Box(r.value);
      }
   } else {
      result = Box(r);
   }
}

// Stub conversions: an argument as the call carries it, and the returned value in the form the
// generated method hands out. A null array result becomes an empty array.
template <class T>
Brask::Ref<Any> PackArg(T *value) {
   return Brask::Ref<Any>(static_cast<Any *>(const_cast<std::remove_const_t<T> *>(value)));
}
template <class T>
Brask::Ref<Any> PackArg(const T &value) {
   if constexpr (OptTraits<T>::value) {
      return value.isSet ? Brask::Ref<Any>(Box(value.value)) : Brask::Ref<Any>();
   } else {
      return Brask::Ref<Any>(Box(value));
   }
}

template <class T>
void UnpackResult(Any *value, T &out) {
   if constexpr (RefTraits<T>::value) {
      using E = typename RefTraits<T>::Element;
      out = NarrowValue<E>(value);
      if constexpr (std::is_base_of_v<Collection, E>) {
         if (!out) {
            out = new E();
         }
      }
   } else if constexpr (OptTraits<T>::value) {
      using V = typename OptTraits<T>::Value;
      if (value) {
         out = NarrowValue<Primitive<V>>(value)->GetValue();
      } else {
         out.Reset();
      }
   } else {
      out = value ? NarrowValue<Primitive<T>>(value)->GetValue() : T{};
   }
}

// The method of the interface a stub calls, found once per generated method.
template <class I>
const ManagedMethod *StubMethod(const char *name) {
   return GetManagedType<I>()->FindMethod(name);
}

// Exact-match property lookup helper of the generated name-lookup functions.
inline bool NameIs(const char *name, const char *candidate, uint32_t length) {
   return std::memcmp(name, candidate, length) == 0;
}

}  // namespace FieldOps
}  // namespace Pektra
