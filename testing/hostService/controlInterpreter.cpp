/*
 * Turns one line of text into one call or a few calls on the host service double and its
 * inventory, and the outcome back into one answer string. Execute splits the line into positional
 * words and key=value options, and Run picks a branch by the first word or two. Run and its
 * helpers report bad input by throwing, and Execute alone turns what was thrown into an "error"
 * answer. Shown uses the same split to mask a line for logs, so both agree on which token is an
 * option. No state is kept here between lines; it all lives in the service behind the reference.
 */
#include "testing/hostService/controlInterpreter.h"

#include <sstream>
#include <stdexcept>

#include "tamsk/lib/brask/main/exception.h"
#include "testing/hostService/hostServiceDouble.h"

namespace Testing {
namespace HostService {

namespace {

// Marks input the interpreter itself rejects. Its text goes into the answer after "error ", so it
// should read well there and must not repeat a secret.
class CommandError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// Accepts only a whole, non-negative number that fits an int. For "12ms" stoi stops after 2 of 4
// characters, so the text is refused rather than read as 12; text without digits and overflow both
// throw in stoi and end in the same error.
int ToInt(const std::string &text) {
   size_t used = 0;
   int value = 0;
   try {
      value = std::stoi(text, &used);
   } catch (const std::exception &) {
      used = 0;
   }
   if (used == 0 || used != text.size() || value < 0) {
      throw CommandError("bad number: " + text);
   }
   return value;
}

// Fetches a positional word with the bounds check. Once Word(words, 2) has returned, a branch may
// use words[2] directly, as the error texts in Run do. The reference points into the caller's
// vector and lasts as long as that does.
const std::string &Word(const std::vector<std::string> &words, size_t index) {
   if (index >= words.size()) {
      throw CommandError("missing argument");
   }
   return words[index];
}

Tamsk::VirtualMachine::PowerState PowerStateOf(const std::string &text) {
   if (text == "on" || text == "poweredOn") {
      return Tamsk::VirtualMachine::PowerState::poweredOn;
   }
   if (text == "off" || text == "poweredOff") {
      return Tamsk::VirtualMachine::PowerState::poweredOff;
   }
   if (text == "suspended") {
      return Tamsk::VirtualMachine::PowerState::suspended;
   }
   throw CommandError("bad power state: " + text);
}

struct Token {
   std::string text;
   // "key=value": an option, except the path assignment of "vm set".
   bool option;
};

// Splits at whitespace; there is no quoting, so a value cannot contain a space. A token that
// starts with "=" has no key and stays a positional word.
std::vector<Token> Split(const std::string &line) {
   std::istringstream in(line);
   std::vector<Token> tokens;
   std::vector<std::string> words;
   std::string word;
   while (in >> word) {
      size_t eq = word.find('=');
      // Looks at the words gathered so far, so the rule changes in mid-line: in "vm set a x=1" the
      // token x=1 stays a word and keeps its place, while in "host set x=1" it becomes an option.
      bool vmSet = words.size() >= 2 && words[0] == "vm" && words[1] == "set";
      bool option = eq != std::string::npos && eq > 0 && !vmSet;
      if (!option) {
         words.push_back(word);
      }
      tokens.push_back({word, option});
   }
   return tokens;
}

// The roles of a "user add", a comma-separated list of numbers; false when it is not one.
bool ParseRoles(const std::string &text, std::vector<int32_t> &roles) {
   std::stringstream list(text);
   std::string role;
   while (std::getline(list, role, ',')) {
      try {
         size_t used = 0;
         roles.push_back(std::stoi(role, &used));
         if (used != role.size()) {
            return false;
         }
      } catch (const std::logic_error &) {
         return false;
      }
   }
   return true;
}

// Skips options just as Execute does, so "roles=1 user add bob pw" is recognised too. Testing only
// the first two tokens would let such a line reach the log unmasked.
bool IsUserAdd(const std::vector<Token> &tokens) {
   std::vector<std::string> words;
   for (const Token &t : tokens) {
      if (!t.option && words.size() < 2) {
         words.push_back(t.text);
      }
   }
   return words.size() == 2 && words[0] == "user" && words[1] == "add";
}

}  // namespace

// Answers with a string even when a command fails, since the handlers below turn standard, Brask
// and method fault exceptions into "error" texts.
std::string ControlInterpreter::Execute(const std::string &line) {
   std::vector<std::string> words;
   std::map<std::string, std::string> options;
   for (const Token &t : Split(line)) {
      if (t.option) {
         // Cuts at the first "=", so "path=a=b" gives the key "path" and the value "a=b". A key
         // given twice keeps its last value.
         size_t eq = t.text.find('=');
         options[t.text.substr(0, eq)] = t.text.substr(eq + 1);
      } else {
         words.push_back(t.text);
      }
   }
   // Run reads words[0] without a check, so a blank line, or one made of options alone, has to end
   // here.
   if (words.empty()) {
      return "error unknown command: " + line;
   }
   try {
      return Run(words, options);
   } catch (const CommandError &e) {
      return std::string("error ") + e.what();
   } catch (const Pektra::MethodFault::Exception &e) {
      return "error fault " + e.GetFault()->GetType()->GetName();
   } catch (const Brask::Exception &e) {
      return std::string("error ") + e.what();
   } catch (const std::exception &e) {
      return std::string("error ") + e.what();
   }
}

std::string ControlInterpreter::Shown(const std::string &line) {
   std::vector<Token> tokens = Split(line);
   if (!IsUserAdd(tokens)) {
      return line;
   }
   // A password stands after the user's name; when the name is left out, the one word there may be
   // the password. Anything else but a list of roles may be a password mistyped.
   size_t positional = 0;
   // Counts the positional words before the masking loop, because whether the third word may be
   // shown depends on whether a fourth follows.
   for (const Token &t : tokens) {
      positional += t.option ? 0 : 1;
   }
   std::string shown;
   size_t index = 0;
   for (const Token &t : tokens) {
      // Starts out masked, and the cases below have to earn the plain text, so a new kind of token
      // is hidden unless someone decides otherwise.
      std::string text = "***";
      if (t.option) {
         std::vector<int32_t> roles;
         // The rfind from position 0 is a prefix test. The list must also parse, so "roles=1,2" is
         // shown but "roles=hunter" is masked.
         if (t.text.rfind("roles=", 0) == 0 && ParseRoles(t.text.substr(6), roles)) {
            text = t.text;
         }
      } else {
         // "user add bob pw" has four words and becomes "user add bob ***". "user add pw" has
         // three and becomes "user add ***". A password with "=" in it counts as an option, so
         // "user add bob p=w" has three words and both of its last tokens are masked.
         if (index < 2 || (index == 2 && positional >= 4)) {
            text = t.text;
         }
         ++index;
      }
      shown += (shown.empty() ? "" : " ") + text;
   }
   return shown;
}

// Tries the branches in turn; each one that matches returns an answer or throws, and a line that
// matches none falls through to the end. Words beyond those a branch reads are mostly ignored.
std::string ControlInterpreter::Run(const std::vector<std::string> &words,
                                    const std::map<std::string, std::string> &options) {
   Inventory &inventory = _service.GetInventory();
   // Returns a copy, not a reference, so the result may outlive a temporary fallback.
   auto option = [&](const std::string &key, const std::string &fallback = std::string()) {
      auto found = options.find(key);
      return found == options.end() ? fallback : found->second;
   };
   const std::string &verb = words[0];
   const std::string sub = words.size() > 1 ? words[1] : std::string();
   if (verb == "vm" && sub == "add") {
      // "datastore" wins over its short form "ds", and the VM starts powered on only for exactly
      // power=on. The answer carries the new VM's id for use in later commands.
      auto vm = inventory.AddVm(Word(words, 2), option("datastore", option("ds")), option("power") == "on");
      return "ok " + vm->GetMoId();
   }
   if (verb == "vm" && sub == "remove") {
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      inventory.RemoveVm(vm->GetMoId());
      return "ok";
   }
   if (verb == "vm" && sub == "power") {
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      vm->SetPowerState(PowerStateOf(Word(words, 3)));
      return "ok";
   }
   if (verb == "vm" && sub == "crash") {
      // vm crash <vm>: off uncleanly in one change, as when the VM's process dies.
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      vm->Crash();
      return "ok";
   }
   if (verb == "vm" && (sub == "heartbeat" || sub == "question")) {
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      if (sub == "question") {
         // vm question <vm> [id=..] [text=..] [message=<message id>] [choices=<n>]
         vm->Ask(option("id", "question-1"), option("text", "Continue?"), option("message"),
                 options.count("choices") ? ToInt(option("choices")) : 2);
         return "ok";
      }
      const std::string &state = Word(words, 3);
      if (state != "stop" && state != "start") {
         throw CommandError("bad heartbeat state: " + state);
      }
      // "stop after=S": the guest beats for S seconds after each start, then hangs again.
      if (state == "stop" && options.count("after")) {
         const int after = ToInt(option("after"));
         // ToInt lets 0 through, so it is refused here: beating for a time needs at least one
         // second.
         if (after <= 0) {
            throw CommandError("bad heartbeat time: " + option("after"));
         }
         // A stop with a time passes true, since the guest does beat at first; the second argument
         // limits how long. With "start", an after= option is ignored.
         vm->SetHeartbeat(true, after);
      } else {
         vm->SetHeartbeat(state == "start");
      }
      return "ok";
   }
   if ((verb == "host" || verb == "pool" || verb == "network") && sub == "set") {
      // host|pool|network set <path>=<value>...: the Execute split made them options.
      if (options.empty() || words.size() != 2) {
         throw CommandError("missing argument");
      }
      PropertyOverrides &overrides = verb == "host"   ? inventory.GetHost().overrides
                                     : verb == "pool" ? inventory.GetPool().overrides
                                                      : inventory.GetNetwork().overrides;
      // The overrides and the object must be picked by the same test, as Set needs both from one
      // entity. The casts give the three branches a common type, which the conditional operator
      // requires.
      Pektra::ManagedObjectImpl &object = verb == "host" ? static_cast<Pektra::ManagedObjectImpl &>(inventory.GetHost())
                                          : verb == "pool"
                                             ? static_cast<Pektra::ManagedObjectImpl &>(inventory.GetPool())
                                             : static_cast<Pektra::ManagedObjectImpl &>(inventory.GetNetwork());
      // Runs in the order of the map's keys, not the order typed. "vm set" differs: its
      // assignments are applied as they stand on the line.
      for (const auto &entry : options) {
         overrides.Set(object, entry.first, entry.second);
      }
      return "ok";
   }
   if (verb == "vm" && sub == "unset") {
      // vm unset <vm> <property>: the optional property reads as unset.
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      vm->overrides.Unset(*vm, Word(words, 3));
      return "ok";
   }
   if (verb == "vm" && sub == "set") {
      // vm set <vm> <path>=<value>...
      auto vm = inventory.FindVm(Word(words, 2));
      if (!vm) {
         throw CommandError("no such VM: " + words[2]);
      }
      // Called only for its check: a "vm set" with no assignment at all is an error, not an "ok"
      // that changed nothing.
      Word(words, 3);
      for (size_t i = 3; i < words.size(); ++i) {
         size_t eq = words[i].find('=');
         if (eq == std::string::npos || eq == 0) {
            throw CommandError("bad assignment: " + words[i]);
         }
         // Assignments take effect one by one, so those before a bad one have already been made
         // when the error is answered.
         vm->overrides.Set(*vm, words[i].substr(0, eq), words[i].substr(eq + 1));
      }
      return "ok";
   }
   if (verb == "task" && sub == "delay") {
      // task delay <milliseconds>: how long later tasks stay running, on the time seam.
      inventory.SetTaskDelay(static_cast<int64_t>(ToInt(Word(words, 2))) * 1000);
      return "ok";
   }
   if (verb == "datastore" && sub == "rename") {
      inventory.RenameDatastore(Word(words, 2), Word(words, 3));
      return "ok";
   }
   if (verb == "task" && sub == "progress") {
      auto task = inventory.FindTask(Word(words, 2));
      if (!task) {
         throw CommandError("no such task: " + words[2]);
      }
      int percent = ToInt(Word(words, 3));
      // ToInt has already refused negative values, so the progress passed on is from 0 to 100.
      if (percent > 100) {
         throw CommandError("bad progress: " + words[3]);
      }
      task->UpdateProgress(percent);
      return "ok";
   }
   if (verb == "datastore" && sub == "add") {
      // The directory may be given as dir=<path> or as the fourth word; the option wins when both
      // are there.
      return "ok " + inventory.AddDatastore(Word(words, 2), option("dir", words.size() > 3 ? words[3] : ""));
   }
   if (verb == "datastore" && sub == "remove") {
      inventory.RemoveDatastore(Word(words, 2));
      return "ok";
   }
   if (verb == "datastore" && sub == "access") {
      auto datastore = inventory.FindDatastore(Word(words, 2));
      if (!datastore) {
         throw CommandError("no such datastore: " + words[2]);
      }
      const std::string &state = Word(words, 3);
      if (state != "on" && state != "off") {
         throw CommandError("bad access state: " + state);
      }
      datastore->SetAccess(state == "on", option("reason", "AllPathsDown_Start"));
      return "ok";
   }
   if (verb == "user" && sub == "add") {
      std::vector<int32_t> roles;
      // Not repeated: a password mistyped may stand there.
      if (!ParseRoles(option("roles", "-1"), roles)) {
         throw CommandError("bad roles");
      }
      inventory.AddUser(Word(words, 2), Word(words, 3), roles);
      return "ok";
   }
   if (verb == "perf" && sub == "sample") {
      // perf sample <entity id> <counter>=<value>...
      const std::string &entity = Word(words, 2);
      std::map<int32_t, int64_t> values;
      for (const auto &entry : options) {
         // The counter id must be a non-negative int, while the value is 64 bits wide and may be
         // negative.
         int32_t counter = ToInt(entry.first);
         size_t used = 0;
         int64_t value = 0;
         try {
            value = std::stoll(entry.second, &used);
         } catch (const std::logic_error &) {
            used = 0;
         }
         if (used == 0 || used != entry.second.size()) {
            throw CommandError("bad number: " + entry.second);
         }
         values[counter] = value;
      }
      // Reached only when every pair has parsed, so one bad number means that nothing of the
      // sample is recorded.
      inventory.GetPerfManager().AddSample(entity, values);
      return "ok";
   }
   if (verb == "perf" && sub == "garble") {
      // perf garble <entity id>
      inventory.GetPerfManager().GarbleCsv(Word(words, 2));
      return "ok";
   }
   if (verb == "endpoint" && sub == "sdk") {
      const std::string &kind = Word(words, 2);
      if (kind == "none") {
         _service.StopDirect();
         return "ok";
      }
      if (kind == "tcp") {
         // Without port= the port passed is 0, so the answer reports the one that the service then
         // gives as its own.
         _service.StartDirect("tcp", options.count("port") ? ToInt(option("port")) : 0, "");
         return "ok " + std::to_string(_service.DirectPort());
      }
      if (kind == "pipe") {
         _service.StartDirect("pipe", 0, option("path", words.size() > 3 ? words[3] : ""));
         return "ok";
      }
      throw CommandError("bad endpoint kind: " + kind);
   }
   if (verb == "dvs" && sub == "portgroup") {
      // dvs portgroup <switch uuid> <key> [backing=<type>]
      _service.GetInventory().GetDvsManager().SetPortgroup(Word(words, 2), Word(words, 3), option("backing"));
      return "ok";
   }
   if (verb == "dvs" && sub == "manager") {
      // dvs manager on|off: whether the service content names the manager, from the next login on.
      const std::string &state = Word(words, 2);
      if (state != "on" && state != "off") {
         throw CommandError("bad manager state: " + state);
      }
      _service.GetInventory().GetServiceInstance().hideDvsManager = state == "off";
      return "ok";
   }
   if (verb == "ticket" && sub == "size") {
      // ToInt refuses negative numbers, which the cast to size_t would turn into huge ones.
      inventory.SetTicketSize(static_cast<size_t>(ToInt(Word(words, 2))));
      return "ok";
   }
   if (verb == "vmfile") {
      // "vmfile <file name> accessible|inaccessible|<fault type>|clear"
      const std::string &answer = Word(words, 2);
      // Checked before anything is stored, since the answer is later used as a fault type whenever
      // it is neither "accessible" nor "inaccessible".
      if (answer != "accessible" && answer != "inaccessible" && answer != "clear" && !IsFaultType(answer)) {
         throw CommandError("bad file answer: " + answer);
      }
      // "clear" is passed on as an empty answer, which CheckVmFileAccessibility takes as none
      // given and then looks at the datastore's directory.
      inventory.SetVmFileAnswer(Word(words, 1), answer == "clear" ? std::string() : answer);
      return "ok";
   }
   if (verb == "fail") {
      CallHook hook;
      // By default a single call fails, with HostConnectFault. The word after "fail" names the
      // call that the hook is set for.
      hook.failTimes = options.count("times") ? ToInt(option("times")) : 1;
      hook.faultType = option("fault", "HostConnectFault");
      if (!IsFaultType(hook.faultType)) {
         throw CommandError("unknown fault type: " + hook.faultType);
      }
      inventory.SetHook(Word(words, 1), hook);
      return "ok";
   }
   if (verb == "hang") {
      CallHook hook;
      hook.hang = true;
      inventory.SetHook(Word(words, 1), hook);
      return "ok";
   }
   if (verb == "release") {
      inventory.Release(Word(words, 1));
      return "ok";
   }
   if (verb == "task" && sub == "result") {
      // task result <text> [type=int]: the next task started answers the text, or the number,
      // when it succeeds.
      Brask::Ref<Pektra::Any> result;
      // Any type other than "int" gives a text result, and the number form takes no negative
      // values.
      if (option("type", "string") == "int") {
         result = new Pektra::Primitive<int32_t>(ToInt(Word(words, 2)));
      } else {
         result = new Pektra::Primitive<std::string>(Word(words, 2));
      }
      inventory.SetNextTaskResult(result.GetPtr());
      return "ok";
   }
   if (verb == "task" && sub == "hold") {
      inventory.HoldTasks(true);
      return "ok";
   }
   if (verb == "task" && sub == "finish") {
      inventory.FinishHeldTasks();
      return "ok";
   }
   if (verb == "stop" && words.size() == 1) {
      _service.StopListener();
      return "ok";
   }
   if (verb == "start" && words.size() == 1) {
      _service.StartListener();
      return "ok";
   }
   if (verb == "waits" && (sub == "stall" || sub == "resume")) {
      // Every wait for updates is held until resumed, as a service too busy to answer would.
      if (sub == "stall") {
         CallHook hook;
         hook.hang = true;
         // The same hook that "hang waitForUpdatesEx" sets, so "release waitForUpdatesEx" ends the
         // stall just as "waits resume" does.
         inventory.SetHook("waitForUpdatesEx", hook);
      } else {
         inventory.Release("waitForUpdatesEx");
      }
      return "ok";
   }
   if (verb == "drop" && words.size() == 1) {
      return "ok " + std::to_string(_service.DropConnections());
   }
   if (verb == "dump" && words.size() == 1) {
      std::string dump = inventory.Dump();
      // An empty dump is answered by a bare "ok", without a trailing space.
      return dump.empty() ? "ok" : "ok " + dump;
   }
   // Rebuilt from the words, so options are missing from the text: "foo bar a=1" is answered
   // "error unknown command: foo bar".
   std::string line;
   for (const std::string &w : words) {
      line += (line.empty() ? "" : " ") + w;
   }
   return "error unknown command: " + line;
}

}  // namespace HostService
}  // namespace Testing
