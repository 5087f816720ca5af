#include "tamsk/lib/brask/main/ref.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Counters {
   int first = 0;
   int last = 0;
   int destroyed = 0;
};

class Probe : public Brask::ObjectImpl {
public:
   Probe(Counters &c, bool throwOnFirst = false) : _c(c), _throwOnFirst(throwOnFirst) {}
   ~Probe() override { ++_c.destroyed; }

protected:
   void OnFirstRef() override {
      ++_c.first;
      if (_throwOnFirst) {
         throw std::runtime_error("first");
      }
   }
   void OnLastRef() override { ++_c.last; }

private:
   Counters &_c;
   bool _throwOnFirst;
};

TEST(ObjectImpl, CountsAndHooks) {
   Counters c;
   auto *raw = new Probe(c);
   EXPECT_EQ(raw->GetRefCount(), 0u);
   {
      Brask::Ref<Probe> a(raw);
      EXPECT_EQ(raw->GetRefCount(), 1u);
      EXPECT_EQ(c.first, 1);
      {
         Brask::Ref<Probe> b = a;
         EXPECT_EQ(raw->GetRefCount(), 2u);
      }
      EXPECT_EQ(c.last, 0);
      EXPECT_EQ(c.first, 1);
   }
   EXPECT_EQ(c.last, 1);
   EXPECT_EQ(c.destroyed, 1);
}

TEST(ObjectImpl, ThrowingFirstRefDestroysTheObject) {
   Counters c;
   auto *raw = new Probe(c, true);
   EXPECT_THROW(Brask::Ref<Probe> r(raw), std::runtime_error);
   EXPECT_EQ(c.destroyed, 1);
   EXPECT_EQ(c.last, 0);
}

TEST(Ref, SelfAssignmentAtCountOneKeepsTheObject) {
   Counters c;
   Brask::Ref<Probe> a(new Probe(c));
   Brask::Ref<Probe> &alias = a;
   a = alias;
   EXPECT_EQ(c.destroyed, 0);
   EXPECT_EQ(a->GetRefCount(), 1u);
   a.AtomicReset();
   EXPECT_EQ(c.destroyed, 1);
   EXPECT_FALSE(a);
}

TEST(ObjectImpl, ToStringNamesTypeAndAddress) {
   Counters c;
   Brask::Ref<Probe> a(new Probe(c));
   std::string text = a->ToString();
   char address[24];
   std::snprintf(address, sizeof address, "%016llx",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.GetPtr())));
   EXPECT_EQ(text, std::string("[N12_GLOBAL__N_15ProbeE:0x") + address + "]");
}

}  // namespace

namespace {

class Record : public Brask::CommonObject {
public:
   explicit Record(int &destroyed) : _destroyed(destroyed) {}
   ~Record() override { ++_destroyed; }

private:
   int &_destroyed;
};

TEST(CommonObject, CountsAndDiesWithTheLastReference) {
   int destroyed = 0;
   auto *raw = new Record(destroyed);
   EXPECT_EQ(raw->GetRefCount(), 0u);
   Brask::Ref<Record> a(raw);
   Brask::Ref<Record> b = a;
   EXPECT_EQ(raw->GetRefCount(), 2u);
   a = b;  // same target: keeps both references
   EXPECT_EQ(raw->GetRefCount(), 2u);
   b = nullptr;
   EXPECT_EQ(destroyed, 0);
   a.AtomicReset();
   EXPECT_EQ(destroyed, 1);
   EXPECT_EQ(Brask::Ref<Record>(new Record(destroyed))->ToString().rfind("[", 0), 0u);
}

}  // namespace
