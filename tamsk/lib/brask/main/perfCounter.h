#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace PerfCounter {

// One counter value, copied by value; -1 goes with every value that was not fetched.
struct CounterValue {
   bool valid = false;
   int64_t value = -1;
};

enum CounterType : uint32_t {
   counter64 = 0,  // a cumulative sum ("total", "numSamples")
   gauge64 = 1,  // a level ("min", "max", "mean")
};

// The descriptor of one counter, shared by its producer, the registry and query results.
class Metadata : public ObjectImpl {
public:
   Metadata(std::string name, uint32_t type) : name(std::move(name)), type(type) {}

   // The default object text, then " _name=" and the name.
   std::string ToString() const override;

   std::string name;
   uint32_t type;
   CounterValue minValue;
   CounterValue maxValue;
};

// Counter names are slash-separated paths: they begin with "/", do not end with "/" and contain
// no "//" ("/" alone is invalid); any other character is allowed.
bool IsValidCounterName(const std::string &name);

// The producer of a group's values. Query execution calls GetValues with the registry's shared
// lock held: a publisher does its own locking and never calls back into registry operations that
// need the exclusive lock.
class GroupPublisher : public virtual Object {
public:
   // Appends one value per requested counter, in request order.
   virtual void GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) = 0;

protected:
   virtual ~GroupPublisher() = default;
};

class CounterSource : public virtual Object {
public:
   virtual CounterValue GetValue(Metadata *counter) = 0;

protected:
   virtual ~CounterSource() = default;
};

// The publisher of a group with exactly one counter.
class SingleGroupPublisher : public GroupPublisher, public ObjectImpl {
public:
   SingleGroupPublisher(const Ref<Metadata> &counter, const Ref<CounterSource> &source)
       : _counter(counter), _source(source) {}

   // Any counter but its own throws InvalidArgumentException with its own counter's name.
   void GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) override;

private:
   Ref<Metadata> _counter;
   Ref<CounterSource> _source;
};

// One counter of a query's result.
class QueryResult : public ObjectImpl {
public:
   QueryResult(const Ref<Metadata> &metadata, CounterValue value) : metadata(metadata), value(value) {}

   // "{ <object> _metadata(<metadata text>), _value(<value or NaN>) }"
   std::string ToString() const override;

   Ref<Metadata> metadata;  // null when metadata was not asked for
   CounterValue value;
};

using QueryResults = std::map<std::string, Ref<QueryResult>>;

enum QueryOption : int32_t {
   IncludeMetadata = 0,
   IncludeValues = 1,
};

// A live selection of counters; the selection is recomputed after every registry change.
class Query : public virtual Object {
public:
   // Option 0 or 1; any other number throws InvalidArgumentException.
   virtual bool GetOption(int32_t option) = 0;
   virtual void SetOption(int32_t option, bool value) = 0;
   // Adds one result per selected counter whose name results does not hold yet, and returns the
   // number of counters selected (whether added or not).
   virtual uint32_t Execute(QueryResults &results) = 0;

protected:
   virtual ~Query() = default;
};

// The handle of a registered group: Unregister (or releasing the handle) removes the group once.
class RegistryItem : public virtual Object {
public:
   virtual void Unregister() = 0;

protected:
   virtual ~RegistryItem() = default;
};

// The process's directory of performance counters. Out references receive the new object before
// what they held is released.
class Registry : public virtual Object {
public:
   virtual void RegisterCounter(const Ref<Metadata> &counter, const Ref<CounterSource> &source,
                                Ref<RegistryItem> &item) = 0;
   // Invalid or duplicate names throw and leave the registry unchanged.
   virtual void RegisterGroup(const std::vector<Ref<Metadata>> &counters, const Ref<GroupPublisher> &publisher,
                              Ref<RegistryItem> &item) = 0;
   // A path ending in "/" appends the names and sub-paths directly below it; any other path
   // appends itself when it is a registered name. Returns the number appended.
   virtual uint32_t EnumeratePath(const std::string &path, std::vector<std::string> &names) = 0;
   // Selects the registered counters among the names.
   virtual void CreateNamesQuery(const std::vector<std::string> &names, Ref<Query> &query) = 0;
   // Selects the counters whose names the expression (Perl syntax) finds anywhere in; a pattern
   // that does not compile throws the regular-expression library's error.
   virtual void CreateRegexQuery(const std::string &pattern, bool caseSensitive, Ref<Query> &query) = 0;

protected:
   virtual ~Registry() = default;
};

class RegistryImpl;

// The process-wide registry: made on first use, never destroyed, never null.
RegistryImpl *GetRegistry();

}  // namespace PerfCounter
}  // namespace Brask
