/*
 * Exercises the run code, the fingerprint, name resolution and the cache on the process's own
 * version map. The suite builds the composite keys once, and the tests then share that map and its
 * cache. Expected identifiers are spelled out for the six versions of "demo1", so a change to that
 * list, its order or the hashing shows up as a different "ccba1" prefix. Encoding and decoding are
 * checked against fixed strings as well as against each other, since a matching mistake in both
 * would survive a round trip.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tamsk/lib/brask/crypto/md5.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

// The test namespace "demo1" serves 1.0 and 2.0 and has the feature version fA1B2C; 0.9 lies
// outside its served range. Composite keys exist only with the feature switch on, so the tests
// build them for the process's map themselves.
class CompositeVersions : public ::testing::Test {
protected:
   // Has to come before any use of Key(), which dereferences the compositeKey made here.
   static void SetUpTestSuite() { GetVersionMap()->BuildCompositeKeys(); }

   static const CompositeKey &Key() { return *GetVersionMap()->FindPackageByWireNamespace("demo1")->compositeKey; }
   static const Version *V(const char *name) { return GetVersion(std::string("demo1.version.") + name); }
   static const Version *Internal(const char *name) { return V(name)->GetInternalVersion(); }
   static std::vector<std::string> Keys(const std::vector<const Version *> &versions) {
      std::vector<std::string> keys;
      for (const Version *v : versions) {
         keys.push_back(v->GetKey());
      }
      return keys;
   }
};

TEST_F(CompositeVersions, WorkedExample) {
   std::vector<const Version *> list;
   std::string concatenated;
   for (const auto &v : Key().versions) {
      list.push_back(v.GetPtr());
      // Repeats the hash input independently: the bare keys in list order, nothing between them.
      concatenated += v->GetKey();
   }
   EXPECT_EQ(Keys(list), (std::vector<std::string>{"demo1/1.0", "demo1/2.0", "demo1/fA1B2C", "internaldemo1/1.0",
                                                   "internaldemo1/2.0", "internaldemo1/fA1B2C"}));
   MD5Context md5;
   MD5Init(&md5);
   MD5Update(&md5, reinterpret_cast<const uint8_t *>(concatenated.data()), static_cast<uint32_t>(concatenated.size()));
   uint8_t digest[16];
   MD5Final(digest, &md5);
   char hex[33];
   for (int i = 0; i < 16; ++i) {
      snprintf(hex + 2 * i, 3, "%02x", digest[i]);
   }
   EXPECT_STREQ(hex, "7aa86783fc200601ef1a39c759d7c9cb");
   // The digest's byte pairs, low byte first, are a87a, 8367, 20fc, 0106, 1aef, c739, d759 and
   // cbc9; their XOR is cba1.
   EXPECT_EQ(Key().fingerprintId, "ccba1");

   std::string id = ComputeWireId(Key(), {V("version2"), V("fA1B2C")});
   // The second and third of six entries give runs 0, 1, 2, 3, or 11 011 0011 1011. Cut into sixes
   // and filled, that is 110110 011101 100000, or 54, 29, 32: "2dg".
   EXPECT_EQ(id, "ccba1r2dg");
   EXPECT_EQ(Decode(Key(), id), (std::vector<const Version *>{V("version2"), V("fA1B2C")}));
   EXPECT_EQ(ComputeWireId(Key(), {V("fA1B2C"), V("version2")}), id) << "any order, one identifier";
}

TEST_F(CompositeVersions, RunCodesOfTypicalSelections) {
   // Runs N: 6 -> 01011; 1, N-1: 011 10011; 0, N-1, 1: 11 10011 011 (then fill to 6 bits).
   const Version *all[] = {V("version1"),        V("version2"),        V("fA1B2C"),
                           Internal("version1"), Internal("version2"), Internal("fA1B2C")};
   // Selections are listed in list order because Decode returns them so. For the first version
   // alone, 01110011 splits into 011100 and 110000, which are 28 and 48: "cw".
   struct Case {
      std::vector<const Version *> selected;
      const char *id;
   } cases[] = {
      {{all, all + 6}, "ccba1rW"},
      {{V("version1")}, "ccba1rcw"},
      {{Internal("fA1B2C")}, "ccba1r5s"},
      {{}, "ccba1r1g"},  // runs 0, 6: 11 01011
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ComputeWireId(Key(), c.selected), c.id);
      EXPECT_EQ(Decode(Key(), c.id), c.selected) << c.id;
   }
   // With no versions in the list there is no unselected run to add; the word 11 is filled to
   // 110000, 'w'.
   CompositeKey empty;
   empty.fingerprintId = "c0000";
   EXPECT_EQ(ComputeWireId(empty, {}), "c0000rw") << "runs 0 alone";
   EXPECT_TRUE(Decode(Key(), "ccba1r").empty()) << "an empty run code selects nothing";
}

TEST_F(CompositeVersions, EverySubsetRoundTrips) {
   std::vector<const Version *> list;
   for (const auto &v : Key().versions) {
      list.push_back(v.GetPtr());
   }
   // Six versions make 64 subsets, the empty and the full one among them.
   for (unsigned mask = 0; mask < (1u << list.size()); ++mask) {
      std::vector<const Version *> subset;
      for (size_t i = 0; i < list.size(); ++i) {
         if (mask & (1u << i)) {
            subset.push_back(list[i]);
         }
      }
      // Handing the subset over backwards shows that the encoder sorts, while the decoded result
      // must come back in list order.
      std::vector<const Version *> reversed(subset.rbegin(), subset.rend());
      std::string id = ComputeWireId(Key(), reversed);
      EXPECT_EQ(Decode(Key(), id), subset) << id;
   }
}

TEST_F(CompositeVersions, OnlyMembersCanBeNamed) {
   // 0.9 is released but outside the served range, stable versions never take part.
   for (const char *name : {"version0", "stable"}) {
      ExpectThrowMessage<Brask::InvalidArgumentException>(
         [&] {
            // The valid version beside the bad one shows that the message names the offender and
            // not simply the first entry.
            ComputeWireId(Key(), {V("version2"), V(name)});
         },
         "ComputeWireId: versionName = " + V(name)->GetKey());
   }
}

TEST_F(CompositeVersions, DecodeFailures) {
   // The first three fail on the prefix, before any run code is read. "AAAA" is 24 zero bits, more
   // than a word may have; 'B' is 000001 and ends right after a 1; 'D' is 000011, a first run of 7
   // on a list of six.
   struct Case {
      const char *id;
      const char *message;
   } cases[] = {
      {"cffffr2dg", "Decode: versionName = cffffr2dg"},
      {"ccba1", "Decode: versionName = ccba1"},
      {"ccba1x2dg", "Decode: versionName = ccba1x2dg"},
      {"ccba1r2d=", "DecodeSextets: invalid character"},
      {"ccba1r2d g", "DecodeSextets: invalid character"},
      {"ccba1rAAAA", "DecodeNext: codeword too long"},
      {"ccba1rB", "DecodeNext: version truncated"},
      {"ccba1rD", "Decode: versionName = ccba1rD"},  // runs 7: more selected than the list holds
      {"ccba1rWw", "Decode: versionName = ccba1rWw"},  // runs 6, 1: a run after the list's end
   };
   for (const Case &c : cases) {
      ExpectThrowMessage<Brask::InvalidArgumentException>([&] { Decode(Key(), c.id); }, c.message);
   }
   // Letters of both cases are different symbols.
   std::vector<const Version *> upper;
   // Either outcome will do. "2DG" reads as runs 0, 1, 12, and the selected 12 overruns the list,
   // so Decode throws and upper stays empty, which still differs from the lower-case result.
   try {
      upper = Decode(Key(), "ccba1r2DG");
   } catch (const Brask::InvalidArgumentException &) {
   }
   EXPECT_NE(upper, Decode(Key(), "ccba1r2dg"));
}

TEST_F(CompositeVersions, ResolvedFromSoapActions) {
   Brask::Ref<CompositeVersion> composite = ResolveCompositeVersion("urn:demo1/ccba1r2dg");
   ASSERT_TRUE(composite);
   EXPECT_EQ(composite->GetName(), "demo1/ccba1r2dg");
   EXPECT_EQ(composite->GetKey(), "demo1/ccba1r2dg");
   EXPECT_EQ(composite->GetVersionId(), "ccba1r2dg");
   EXPECT_EQ(Version::GetWireNamespace(composite.GetPtr()), "demo1");
   EXPECT_EQ(composite->GetKind(), kVersionComposite);
   EXPECT_TRUE(composite->IsNotPublic());
   EXPECT_FALSE(composite->IsDisabled());
   EXPECT_FALSE(composite->IsNamespaceDefault());
   // Taken from the first compatible version, here version2.
   EXPECT_EQ(composite->GetPackageIndex(), V("version2")->GetPackageIndex());
   // What its members are compatible with, each once.
   std::vector<const Version *> compatible = composite->GetCompatibleVersions();
   for (const char *name : {"version2", "fA1B2C", "version1", "version0"}) {
      EXPECT_EQ(std::count(compatible.begin(), compatible.end(), V(name)), 1) << name;
      EXPECT_TRUE(composite->IsCompatible(V(name))) << name;
   }
   EXPECT_EQ(compatible.front(), V("version2"));
   // Compatibility runs one way: the composite lists its members' versions, but they do not list
   // the composite.
   EXPECT_FALSE(V("version2")->GetInternalVersion()->IsCompatible(composite.GetPtr()));
   // Equal references mean the same object, so the second call did not build a new one.
   EXPECT_EQ(ResolveCompositeVersion("urn:demo1/ccba1r2dg"), composite) << "cached";

   Brask::Ref<CompositeVersion> internal = ResolveCompositeVersion("urn:internaldemo1/ccba1r2dg");
   ASSERT_TRUE(internal);
   // Both namespaces lead to the same run code, but the cache keeps a separate object for each.
   EXPECT_NE(internal, composite);
   EXPECT_EQ(internal->GetName(), "internaldemo1/ccba1r2dg");

   for (const char *shape :
        {"urn:demo1", "urn/ccba1r2dg", "urn:nosuch/ccba1r2dg", "urn:demo1/cffffr2dg", "urn:demo1/ccba1r", ""}) {
      // Among these are a missing slash, one too early for the four-character prefix, an unknown
      // namespace, a foreign fingerprint and a run code that selects nothing.
      EXPECT_FALSE(ResolveCompositeVersion(shape)) << shape;
   }
   // With the right fingerprint, a bad character is an error rather than a null result.
   EXPECT_THROW(ResolveCompositeVersion("urn:demo1/ccba1r="), Brask::InvalidArgumentException);
}

TEST_F(CompositeVersions, TheCacheKeepsTheSixtyFourMostRecent) {
   std::vector<const Version *> members = {V("version2")};
   // The cache does not decode identifiers, so any distinct strings serve. Holding first also
   // keeps its address from being reused, which the comparison with again depends on.
   Brask::Ref<CompositeVersion> first = GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-0", members);
   Brask::Ref<CompositeVersion> last;
   // Sixty-four newer entries fill every slot, and the last of them pushes out evict-0.
   for (int i = 1; i <= 64; ++i) {
      last = GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-" + std::to_string(i), members);
   }
   EXPECT_EQ(GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-64", members), last);
   Brask::Ref<CompositeVersion> again = GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-0", members);
   EXPECT_NE(again, first) << "the first left the cache";
   EXPECT_EQ(GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-0", members), again);
   // A hit moves to the front, so evict-1 (the oldest left) goes next, not evict-64.
   GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-65", members);
   EXPECT_EQ(GetVersionMap()->GetOrCreateCompositeVersion("demo1", "evict-64", members), last);
}

}  // namespace
}  // namespace Pektra
