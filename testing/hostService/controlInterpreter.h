#pragma once

// The double's one control language, spoken by its control socket, its start script and C++
// tests alike: one command a line, answered "ok" or "ok <result>", or "error <text>".

#include <map>
#include <string>
#include <vector>

namespace Testing {
namespace HostService {

class HostServiceDouble;

class ControlInterpreter {
public:
   explicit ControlInterpreter(HostServiceDouble &service) : _service(service) {}

   std::string Execute(const std::string &line);
   // The line as a log may show it: the secrets of a "user add" are replaced by "***".
   static std::string Shown(const std::string &line);

private:
   std::string Run(const std::vector<std::string> &words, const std::map<std::string, std::string> &options);

   HostServiceDouble &_service;
};

}  // namespace HostService
}  // namespace Testing
