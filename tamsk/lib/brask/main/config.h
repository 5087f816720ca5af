#pragma once

// The process configuration: a tree of settings read and written through views at slash paths
// ("brask/xml/doc/maxNodes"). Getters leave the caller's variable alone when the key is absent, so
// each call site supplies its own default.
// TODO: this is the least the XML parser needs (the scratch configuration with flat string values);
// the full tree with keys, defaults, backends and files replaces the implementation behind it.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace Service {

class Config : public virtual Object {
public:
   class View : public virtual Object {
   public:
      // A value with characters left over after the number throws NumberFormatException
      // "Config Value not an integer"; an empty value counts as absent.
      virtual bool GetLong(const std::string &path, int64_t &value) = 0;
      bool GetLong(const char *path, int64_t &value) { return GetLong(std::string(path), value); }
      virtual bool GetString(const std::string &path, std::string &value) = 0;
      bool GetString(const char *path, std::string &value) { return GetString(std::string(path), value); }
      virtual void SetString(const std::string &path, const std::string &value) = 0;
      virtual void SetLong(const std::string &path, int64_t value) = 0;

   protected:
      ~View() = default;
   };

   virtual bool IsScratch() const = 0;
   virtual bool GetRootView(Ref<View> &out) = 0;

protected:
   ~Config() = default;
};

// An in-memory configuration without backend; it starts empty.
void CreateScratchConfig(Ref<Config> &out);

}  // namespace Service
}  // namespace Brask
