// Composite versions: a set of versions of one namespace named by one short identifier,
//
//    "c" <four hex digits of the list's fingerprint> "r" <run code>
//
// The run code gives the alternating lengths of selected and unselected stretches of the
// package's sorted composite list (starting with a selected stretch that may be empty), each
// length plus one as a Fibonacci code word, packed into 6-bit characters. Both peers compute
// the list the same way, so the fingerprint tells them apart when their lists differ.

#include <algorithm>
#include <cstdio>
#include <functional>

#include "tamsk/lib/brask/crypto/md5.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

// The value of each place in a code word, smallest first. 46368 is the largest Fibonacci number
// that fits in 16 bits, so a longer word cannot stand for a run length.
const uint16_t kFibonacci[23] = {1,   2,   3,   5,    8,    13,   21,   34,    55,    89,    144,  233,
                                 377, 610, 987, 1597, 2584, 4181, 6765, 10946, 17711, 28657, 46368};
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool KeyLess(const Version *a, const Version *b) { return a->GetKey() < b->GetKey(); }

[[noreturn]] void ThrowBadName(const std::string &wireId) {
   throw Brask::InvalidArgumentException("Decode: versionName = " + wireId);
}

// Bits of the run lengths, most significant first within each 6-bit character.
class BitWriter {
public:
   // Bits enter from the right, and every sixth one completes a character.
   void Put(bool bit) {
      _current = static_cast<uint8_t>((_current << 1) | (bit ? 1 : 0));
      if (++_used == 6) {
         _text += kAlphabet[_current];
         _current = 0;
         _used = 0;
      }
   }
   // Fills the last character with zero bits on the right: 01011 becomes 010110, which is 22 or
   // 'W'. The reader relies on the fill being zeros to tell it from a word cut short.
   std::string Finish() {
      if (_used > 0) {
         _text += kAlphabet[_current << (6 - _used)];
         _used = 0;
         _current = 0;
      }
      return _text;
   }

private:
   std::string _text;
   uint8_t _current = 0;
   int _used = 0;
};

// Writes run + 1 as a sum of Fibonacci numbers, smallest place first, followed by an extra 1.
// Taking the largest number that fits each time never uses two neighbouring places, so the pair 11
// appears just at the end of a word. Run 6 gives 7 = 5 + 2, places 3 and 1, hence 0101 and the
// closing 1.
void PutFibonacci(BitWriter &bits, uint16_t run) {
   // Zero has no such sum, so an empty run is sent as 1, the word 11.
   uint16_t n = static_cast<uint16_t>(run + 1);
   bool taken[23] = {};
   int highest = -1;
   for (int k = 22; k >= 0; --k) {
      if (kFibonacci[k] <= n) {
         taken[k] = true;
         n = static_cast<uint16_t>(n - kFibonacci[k]);
         if (highest < 0) {
            highest = k;
         }
      }
   }
   for (int k = 0; k <= highest; ++k) {
      bits.Put(taken[k]);
   }
   bits.Put(true);
}

// Expects selected to be in list order, without duplicates and with every entry in list;
// ComputeWireId checks this first. Versions are compared by pointer. With six entries and the
// second and third selected, the runs are 0, 1, 2, 3.
std::vector<uint16_t> RunLengths(const std::vector<const Version *> &list,
                                 const std::vector<const Version *> &selected) {
   std::vector<uint16_t> runs;
   if (selected.empty()) {
      runs.push_back(0);
      if (!list.empty()) {
         runs.push_back(static_cast<uint16_t>(list.size()));
      }
      return runs;
   }
   bool expected = true;
   uint16_t run = 0;
   size_t i = 0;
   size_t j = 0;
   uint16_t last;
   for (;;) {
      bool member = selected[j] == list[i];
      if (member == expected) {
         ++run;
         ++i;
         j += member;
         // When the last selected version has been matched, whatever remains of the list is one
         // unselected run, added after the loop.
         if (i == list.size() || j == selected.size()) {
            last = run;
            break;
         }
      } else {
         runs.push_back(run);
         ++i;
         j += member;
         expected = member;
         if (i == list.size() || j == selected.size()) {
            // The entry that switched the state is itself the first of the new run.
            last = 1;
            break;
         }
         run = 1;
      }
   }
   runs.push_back(last);
   // Left out when the selection reaches the end of the list, so a full selection of six is the
   // single run 6.
   if (i < list.size()) {
      runs.push_back(static_cast<uint16_t>(list.size() - i));
   }
   return runs;
}

std::vector<uint8_t> DecodeSextets(const std::string &code) {
   static const auto reverse = [] {
      std::vector<int> table(256, -1);
      for (int v = 0; v < 64; ++v) {
         table[static_cast<unsigned char>(kAlphabet[v])] = v;
      }
      return table;
   }();
   std::vector<uint8_t> sextets;
   sextets.reserve(code.size());
   for (char c : code) {
      int v = reverse[static_cast<unsigned char>(c)];
      if (v < 0) {
         throw Brask::InvalidArgumentException("DecodeSextets: invalid character");
      }
      sextets.push_back(static_cast<uint8_t>(v));
   }
   return sextets;
}

// Reads code words from the sextets; true with the run length of the next finished word, false
// when the input ends (an unfinished word is the fill of the last character) or a word sums to 0.
class CodeReader {
public:
   explicit CodeReader(std::vector<uint8_t> sextets) : _sextets(std::move(sextets)), _total(_sextets.size() * 6) {}

   // k is the place of the next bit within the word. For 01011 the second bit adds 2 and the
   // fourth adds 5; the 1 right after it ends the word with sum 7, so run is 6.
   bool DecodeNext(uint16_t &run) {
      unsigned k = 0;
      uint16_t sum = 0;
      while (_position < _total) {
         bool bit = Bit(_position++);
         if (!bit) {
            ++k;
         } else {
            sum = static_cast<uint16_t>(sum + kFibonacci[k]);
            // A 1 needs a following bit to say whether the word ends there. As fill holds no 1,
            // running out here means a cut word rather than the normal end.
            if (_position == _total) {
               throw Brask::InvalidArgumentException("DecodeNext: version truncated");
            }
            if (Bit(_position++)) {
               if (sum == 0) {
                  return false;
               }
               run = static_cast<uint16_t>(sum - 1);
               return true;
            }
            // Two bits are used up: the 1 at place k and the 0 after it.
            k += 2;
         }
         // Keeps k a valid index into kFibonacci for the next turn. Up to 22 zeros at the end of
         // the input still pass as fill.
         if (k > 22) {
            throw Brask::InvalidArgumentException("DecodeNext: codeword too long");
         }
      }
      return false;
   }

private:
   // Bit 0 is the highest of the six, matching the order in which BitWriter fills a character.
   bool Bit(size_t at) const { return (_sextets[at / 6] >> (5 - at % 6)) & 1; }

   // Must stay declared before _total: members are initialised in declaration order, and _total is
   // computed from the size of the vector moved in here.
   std::vector<uint8_t> _sextets;
   size_t _total;
   size_t _position = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Composite keys and identifiers

void GetCompositeCandidates(const PackageEntry &package, std::vector<const Version *> &out) {
   // Empty slots and versions of other kinds are passed over.
   auto take = [&out](const Version *v) {
      if (v && (v->GetKind() == kVersionReleased || v->GetKind() == kVersionFeature)) {
         out.push_back(v);
      }
   };
   // The map stores a package's versions oldest first, so the range may run either way.
   int64_t step = package.currentIndex <= package.oldestIndex ? 1 : -1;
   // If either index lies outside the table the range is skipped whole, and the feature versions
   // below are still taken.
   bool inRange = package.currentIndex < package.versionCount && package.oldestIndex < package.versionCount;
   for (int64_t i = package.currentIndex; inRange; i += step) {
      take(package.publicVersions[i]);
      take(package.internalVersions[i]);
      // Tested after taking, so both ends belong to the range, and a range of one version works in
      // either direction.
      if (i == static_cast<int64_t>(package.oldestIndex)) {
         break;
      }
   }
   for (uint32_t i = package.featureBegin; i < package.featureEnd; ++i) {
      const PublicVersion *v = package.publicVersions[i];
      // A disabled feature version keeps its internal counterpart out as well.
      if (v->IsDisabled()) {
         continue;
      }
      take(v);
      take(package.internalVersions[i]);
   }
}

void VersionMap::BuildCompositeKeys() {
   for (auto &package : _packages) {
      std::vector<const Version *> list;
      GetCompositeCandidates(*package, list);
      // Positions in this order are what the run code counts, and the fingerprint depends on it
      // too, so a change here changes the identifiers.
      std::stable_sort(list.begin(), list.end(), KeyLess);
      auto key = std::make_unique<CompositeKey>();
      MD5Context md5;
      MD5Init(&md5);
      for (const Version *v : list) {
         key->versions.emplace_back(const_cast<Version *>(v));
         const std::string &k = v->GetKey();
         // The keys are hashed back to back, with no separator or terminator between them.
         MD5Update(&md5, reinterpret_cast<const uint8_t *>(k.data()), static_cast<uint32_t>(k.size()));
      }
      uint8_t digest[16];
      MD5Final(digest, &md5);
      uint16_t fingerprint = 0;
      // Folds the digest to 16 bits by XOR of its eight byte pairs, low byte first. Building each
      // pair by shifts gives the same result on hosts of either byte order.
      for (int j = 0; j < 8; ++j) {
         fingerprint ^= static_cast<uint16_t>(digest[2 * j] | (digest[2 * j + 1] << 8));
      }
      // Room for 'c', four digits and the terminator; the padding to four digits keeps the length
      // fixed.
      char id[6];
      std::snprintf(id, sizeof id, "c%04x", static_cast<unsigned>(fingerprint));
      key->fingerprintId = id;
      package->compositeKey = std::move(key);
   }
}

// The order of selected does not matter, since a sorted copy is encoded. An empty selection is
// valid and gets an identifier of its own.
std::string ComputeWireId(const CompositeKey &key, const std::vector<const Version *> &selected) {
   std::vector<const Version *> list;
   list.reserve(key.versions.size());
   for (const auto &v : key.versions) {
      list.push_back(v.GetPtr());
   }
   std::vector<const Version *> sorted = selected;
   std::stable_sort(sorted.begin(), sorted.end(), KeyLess);
   for (const Version *v : sorted) {
      // The run code can only name members; anything else would silently shift the runs.
      if (std::find(list.begin(), list.end(), v) == list.end()) {
         throw Brask::InvalidArgumentException("ComputeWireId: versionName = " +
                                               (v ? v->GetKey() : std::string("(null)")));
      }
   }
   // RunLengths passes each list entry once, so a second copy would never match and would hide the
   // selected versions after it. Sorting has put the copies side by side.
   auto twice = std::adjacent_find(sorted.begin(), sorted.end());
   if (twice != sorted.end()) {
      throw Brask::InvalidArgumentException("ComputeWireId: versionName = " + (*twice)->GetKey());
   }
   BitWriter bits;
   for (uint16_t run : RunLengths(list, sorted)) {
      PutFibonacci(bits, run);
   }
   return key.fingerprintId + "r" + bits.Finish();
}

// The inverse of ComputeWireId, with the result in list order. position walks the list while
// selected flips after each run: runs 0, 1, 2, 3 skip the first entry, take two and skip three.
std::vector<const Version *> Decode(const CompositeKey &key, const std::string &wireId) {
   const std::string &id = key.fingerprintId;
   if (wireId.compare(0, id.size(), id) != 0 || wireId.size() <= id.size() || wireId[id.size()] != 'r') {
      ThrowBadName(wireId);
   }
   CodeReader reader(DecodeSextets(wireId.substr(id.size() + 1)));
   std::vector<const Version *> result;
   size_t position = 0;
   bool selected = true;
   for (uint16_t run; reader.DecodeNext(run); selected = !selected) {
      // The list is already used up, so another run has nothing to refer to.
      if (position >= key.versions.size()) {
         ThrowBadName(wireId);
      }
      if (selected) {
         // Checked before the loop below indexes versions.
         if (position + run > key.versions.size()) {
            ThrowBadName(wireId);
         }
         for (size_t i = position; i < position + run; ++i) {
            result.push_back(key.versions[i].GetPtr());
         }
      }
      position += run;
   }
   return result;
}

// Returns null when the name does not lead to a composite version here: no usable slash, an
// unknown namespace, no key, another fingerprint or nothing selected. Once the fingerprint
// matches, a malformed run code throws from Decode instead.
Brask::Ref<CompositeVersion> ResolveCompositeVersion(const std::string &wireName) {
   size_t slash = wireName.find('/');
   if (slash == std::string::npos || slash < 4) {
      return nullptr;
   }
   // Skips the four characters of a prefix such as "urn:". In "urn:demo1/ccba1r2dg" the slash is
   // at 9, which leaves the five characters "demo1".
   std::string ns = wireName.substr(4, slash - 4);
   VersionMap *map = GetVersionMap();
   PackageEntry *package = map->FindPackageByWireNamespace(ns);
   if (!package || !package->compositeKey) {
      return nullptr;
   }
   std::string wireId = wireName.substr(slash + 1);
   // Tested ahead of Decode, which would throw on a foreign fingerprint.
   if (wireId.compare(0, package->compositeKey->fingerprintId.size(), package->compositeKey->fingerprintId) != 0) {
      return nullptr;
   }
   std::vector<const Version *> members = Decode(*package->compositeKey, wireId);
   if (members.empty()) {
      return nullptr;
   }
   return map->GetOrCreateCompositeVersion(ns, wireId, members);
}

// ---------------------------------------------------------------------------------------------
// The cache

Brask::Ref<CompositeVersion> VersionMap::GetOrCreateCompositeVersion(const std::string &wireNamespace,
                                                                     const std::string &wireId,
                                                                     const std::vector<const Version *> &members) {
   // The namespace is part of the key because a package can be reached under more than one, with
   // the same wireId in each.
   std::string key = wireNamespace + wireId;
   size_t hash = std::hash<std::string>()(key);
   // Moves one slot to the front and shifts those before it back by one, which keeps the slots in
   // order of last use. The three arrays are parallel and must be rotated alike, with the lock
   // held.
   auto toFront = [this](size_t slot) {
      std::rotate(_compositeHashes, _compositeHashes + slot, _compositeHashes + slot + 1);
      std::rotate(_compositeKeys, _compositeKeys + slot, _compositeKeys + slot + 1);
      std::rotate(_compositeVersions, _compositeVersions + slot, _compositeVersions + slot + 1);
   };
   {
      LockGuard guard(this);
      for (size_t i = 0; i < _compositeCount; ++i) {
         // The hash spares most string comparisons; the key decides, as hashes can collide.
         if (_compositeHashes[i] == hash && _compositeKeys[i] == key) {
            toFront(i);
            return _compositeVersions[0];
         }
      }
   }
   // Made outside the lock: two threads that miss at once each insert their own.
   Brask::Ref<CompositeVersion> made(new CompositeVersion(wireNamespace, wireId, members));
   Brask::Ref<CompositeVersion> evicted;  // declared first, so it is released after the lock
   LockGuard guard(this);
   size_t slot;
   if (_compositeCount == kCompositeSlots) {
      // The last slot holds the entry unused for longest.
      slot = kCompositeSlots - 1;
      evicted = std::move(_compositeVersions[slot]);
   } else {
      slot = _compositeCount++;
   }
   _compositeHashes[slot] = hash;
   _compositeKeys[slot] = key;
   _compositeVersions[slot] = made;
   toFront(slot);
   return made;
}

// ---------------------------------------------------------------------------------------------
// The composite version

CompositeVersion::CompositeVersion(const std::string &wireNamespace, const std::string &wireId,
                                   const std::vector<const Version *> &members)
    : VersionBackend(wireNamespace, std::string(), wireId, 1) {
   // Member order matters: First() takes the front of the joined list, and the task type, flag and
   // package index are answered from it.
   for (const Version *member : members) {
      for (const Version *v : member->GetCompatibleVersions()) {
         AddCompatibleVersion(v);
      }
   }
}

const Version *CompositeVersion::First() const {
   const std::vector<const Version *> &list = CompatibleList();
   return list.empty() ? nullptr : list.front();
}

const Type *CompositeVersion::GetTaskType() const {
   const Version *first = First();
   return first ? first->GetTaskType() : nullptr;
}

bool CompositeVersion::HasFlagBit1() const {
   const Version *first = First();
   return first && first->HasFlagBit1();
}

uint8_t CompositeVersion::GetPackageIndex() const {
   const Version *first = First();
   // 255 is the answer when there is no compatible version to ask.
   return first ? first->GetPackageIndex() : 255;
}

const PublicVersion *CompositeVersion::GetPublicVersion() const {
   NotImplemented("tamsk/lib/public/pektra/version", __LINE__);
}

const InternalVersion *CompositeVersion::GetInternalVersion() const {
   NotImplemented("tamsk/lib/public/pektra/version", __LINE__);
}

}  // namespace Pektra
