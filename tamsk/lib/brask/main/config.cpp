#include "tamsk/lib/brask/main/config.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Service {

namespace {

// Doubled, leading and trailing slashes add no segment, so "a//b/" and "a/b" name one key.
std::string NormalizePath(const std::string &path) {
   std::string normal;
   size_t pos = 0;
   while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) {
         end = path.size();
      }
      if (end > pos) {
         if (!normal.empty()) {
            normal += '/';
         }
         normal.append(path, pos, end - pos);
      }
      pos = end + 1;
   }
   return normal;
}

using Values = std::map<std::string, std::string>;

class ScratchViewImpl : public Config::View, public ObjectImpl {
public:
   explicit ScratchViewImpl(std::shared_ptr<Values> values) : _values(std::move(values)) {}

   bool GetLong(const std::string &path, int64_t &value) override {
      std::string text;
      if (!GetString(path, text) || text.empty()) {
         return false;
      }
      char *end = nullptr;
      long long parsed = std::strtoll(text.c_str(), &end, 10);
      if (*end != '\0') {
         throw NumberFormatException("Config Value not an integer");
      }
      value = parsed;
      return true;
   }

   bool GetString(const std::string &path, std::string &value) override {
      auto it = _values->find(NormalizePath(path));
      if (it == _values->end()) {
         return false;
      }
      value = it->second;
      return true;
   }

   void SetString(const std::string &path, const std::string &value) override {
      (*_values)[NormalizePath(path)] = value;
   }

   void SetLong(const std::string &path, int64_t value) override { SetString(path, std::to_string(value)); }

private:
   std::shared_ptr<Values> _values;
};

class ScratchConfigImpl : public Config, public ObjectImpl {
public:
   bool IsScratch() const override { return true; }

   bool GetRootView(Ref<View> &out) override {
      out = MakeRef<ScratchViewImpl>(_values);
      return true;
   }

private:
   std::shared_ptr<Values> _values = std::make_shared<Values>();
};

}  // namespace

void CreateScratchConfig(Ref<Config> &out) { out = MakeRef<ScratchConfigImpl>(); }

}  // namespace Service
}  // namespace Brask
