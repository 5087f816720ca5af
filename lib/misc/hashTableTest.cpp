#include "lib/misc/hashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const void *IntKey(uintptr_t k) { return reinterpret_cast<const void *>(k); }

std::atomic<int> freedValues{0};
void CountFree(void *value) {
   freedValues++;
   free(value);
}

TEST(HashTable, TextKeysWithAndWithoutCopies) {
   for (int flags : {0, HASH_FLAG_COPYKEY, HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY}) {
      HashTable *ht = HashTable_Alloc(16, HASH_STRING_KEY | flags, nullptr);
      char key[] = "alpha";
      EXPECT_TRUE(HashTable_Insert(ht, key, (void *)1));
      char again[] = "alpha";
      EXPECT_FALSE(HashTable_Insert(ht, again, (void *)2));
      EXPECT_EQ(HashTable_GetNumElements(ht), 1u);
      void *value = nullptr;
      key[0] = 'X';  // only a table with its own copy still finds "alpha"
      EXPECT_EQ(HashTable_Lookup(ht, "alpha", &value), (flags & HASH_FLAG_COPYKEY) != 0) << flags;
      EXPECT_FALSE(HashTable_Lookup(ht, "ALPHA", nullptr));
      HashTable_Free(ht);
   }
}

TEST(HashTable, CaseInsensitiveAndIntegerKeys) {
   HashTable *ht = HashTable_Alloc(8, HASH_ISTRING_KEY, nullptr);
   EXPECT_TRUE(HashTable_Insert(ht, "UTF-8", (void *)1));
   EXPECT_FALSE(HashTable_Insert(ht, "utf-8", (void *)2));
   void *value = nullptr;
   EXPECT_TRUE(HashTable_Lookup(ht, "Utf-8", &value));
   EXPECT_EQ(value, (void *)1);
   HashTable_Free(ht);

   ht = HashTable_Alloc(256, HASH_INT_KEY, nullptr);
   // (1 * 48271) = 0xBC8F folds to 0x8F ^ 0xBC; 2 * 48271 = 0x1791E folds twice.
   EXPECT_EQ(HashTableBucketOf(ht, IntKey(1)), 0x33u);
   EXPECT_EQ(HashTableBucketOf(ht, IntKey(2)), 0x66u);
   EXPECT_EQ(HashTableBucketOf(ht, IntKey(uintptr_t{1} << 32)), 0x33u);
   EXPECT_EQ(HashTable_LookupOrInsert(ht, IntKey(7), (void *)70), (void *)70);
   EXPECT_EQ(HashTable_LookupOrInsert(ht, IntKey(7), (void *)71), (void *)70);
   HashTable_Free(ht);

   HashTable *text = HashTable_Alloc(256, HASH_STRING_KEY, nullptr);
   EXPECT_EQ(HashTableBucketOf(text, "a"), 0x2Cu);  // 0x61 rotated left by 5 is 0xC20
   HashTable_Free(text);
   HashTable *one = HashTable_Alloc(1, HASH_INT_KEY, nullptr);
   EXPECT_EQ(HashTableBucketOf(one, IntKey(12345)), 0u);
   HashTable_Free(one);
}

TEST(HashTable, ForEachStopsAndReplaceFrees) {
   freedValues = 0;
   HashTable *ht = HashTable_Alloc(4, HASH_INT_KEY, CountFree);
   for (uintptr_t k = 1; k <= 5; ++k) {
      HashTable_Insert(ht, IntKey(k), malloc(1));
   }
   int visited = 0;
   auto stopAtThird = [](const void *, void *, void *data) { return ++*static_cast<int *>(data) == 3 ? 5 : 0; };
   EXPECT_EQ(HashTable_ForEach(ht, stopAtThird, &visited), 5);
   EXPECT_EQ(visited, 3);

   void *old = nullptr;
   ASSERT_TRUE(HashTable_Lookup(ht, IntKey(2), &old));
   void *fresh = malloc(1);
   EXPECT_FALSE(HashTable_CompareAndReplace(ht, IntKey(2), fresh, fresh));
   EXPECT_FALSE(HashTable_CompareAndReplace(ht, IntKey(9), old, fresh));
   EXPECT_TRUE(HashTable_CompareAndReplace(ht, IntKey(2), old, fresh));
   EXPECT_EQ(freedValues, 1);
   HashTable_Clear(ht);
   EXPECT_EQ(freedValues, 6);
   EXPECT_EQ(HashTable_GetNumElements(ht), 0u);
   HashTable_Free(ht);
   HashTable_Free(nullptr);
}

TEST(HashTable, ConcurrentInsertsIntoAtomicTable) {
   for (int kind : {HASH_INT_KEY | HASH_FLAG_ATOMIC, HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY}) {
      HashTable *shared = nullptr;
      constexpr int kThreads = 8;
      constexpr int kKeys = 500;
      std::vector<std::string> names;
      for (int i = 0; i < kKeys; ++i) {
         names.push_back("key" + std::to_string(i));
      }
      std::atomic<int> winners{0};
      std::vector<HashTable *> seen(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
         threads.emplace_back([&, t] {
            HashTable *ht = HashTable_AllocShared(&shared, 64, kind, nullptr);
            seen[t] = ht;
            for (int i = 0; i < kKeys; ++i) {
               std::string mine = names[i];
               const void *key = (kind & HASH_TYPE_MASK) == HASH_INT_KEY ? IntKey(static_cast<uintptr_t>(i) + 1)
                                                                         : static_cast<const void *>(mine.c_str());
               void *value = reinterpret_cast<void *>(static_cast<uintptr_t>(t + 1));
               if (HashTable_LookupOrInsert(ht, key, value) == value) {
                  winners++;
               }
            }
         });
      }
      for (auto &th : threads) {
         th.join();
      }
      for (HashTable *ht : seen) {
         EXPECT_EQ(ht, shared);
      }
      EXPECT_EQ(winners, kKeys);
      EXPECT_EQ(HashTable_GetNumElements(shared), static_cast<uint32_t>(kKeys));
      HashTable_Free(shared);
   }
}

TEST(HashTableDeathTest, BucketCountMustBeAPowerOfTwo) {
   EXPECT_DEATH(HashTable_Alloc(12, HASH_STRING_KEY, nullptr), "HashTable_Alloc only takes powers of 2");
   EXPECT_DEATH(HashTable_Insert(HashTable_Alloc(4, 5, nullptr), "k", nullptr),
                "NOT_REACHED misc/hashTable\\.c:[0-9]+");
}

}  // namespace
