/*
 * Drives the command-line front to build a cluster, and runs programs, functions and threads
 * inside its hosts. TestCluster turns its calls into argument lists for RunClusterCommand, which
 * returns the front's standard output or throws with its error output. The constructor parses the
 * listing printed by "up" into TestHost objects that hold namespace paths, log and directory.
 * Start and Spawn fork a child that enters those namespaces and reports through a pipe; only then
 * does the caller get a HostProcess, which owns the child until it is reaped. InNetwork joins only
 * the network namespace, on a thread of this process.
 */
#include "testing/harness/testCluster.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

extern char **environ;

namespace Testing {
namespace Harness {

namespace {

// Exit code of a forked child that could not get into its host or run its program, or whose
// function threw. A function that returns 99 itself looks the same to the caller.
constexpr int kSpawnThrew = 99;

std::vector<std::string> Words(const std::string &line) {
   std::istringstream in(line);
   std::vector<std::string> words;
   for (std::string w; in >> w;) {
      words.push_back(w);
   }
   return words;
}

std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

// Follows the shell's convention: a process that exits with 3 gives 3, one ended by SIGKILL (9)
// gives 128 + 9 = 137.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The process id keeps names apart between processes running at once, the counter between clusters
// of one process: process 4321 gets t4321_1, then t4321_2.
std::string UniqueName() {
   static std::atomic<int> counter{0};
   // Built by appending: GCC 12 warns falsely about "literal" + std::string temporaries.
   std::string name = "t";
   name += std::to_string(::getpid());
   name += "_";
   name += std::to_string(++counter);
   return name;
}

}  // namespace

const std::string &ClusterCommandPath() {
   static const std::string path = RAVIK_HARNESS_CLUSTER_COMMAND;
   return path;
}

std::string SkipReason() {
   // Worked out once per process: the first call runs the probe, and later calls return the stored
   // text.
   static const std::string reason = []() -> std::string {
#if defined(__SANITIZE_THREAD__)
      // Entering a host's mount namespace needs a single-threaded process, and the thread
      // sanitizer keeps a thread of its own in every process, forked children included.
      return "the thread sanitizer's own thread keeps a process from entering a mount namespace";
#endif
      if (::geteuid() != 0) {
         return "the multi-host harness needs root for network and mount namespaces";
      }
      // The attempt is made in a child, because unshare would move the calling process itself into
      // new namespaces. The child passes errno back as its exit code, 0 meaning success.
      pid_t pid = ::fork();
      if (pid == 0) {
         ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : errno);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
         return "cannot fork to try a namespace";
      }
      // A child ended by a signal has no errno to pass on, so EINVAL stands in for it in the
      // message.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
         return std::string("namespaces are refused here: ") +
                std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EINVAL);
      }
      return "";
   }();
   return reason;
}

std::string RunClusterCommand(const std::vector<std::string> &args) {
   std::vector<std::string> argv{ClusterCommandPath()};
   argv.insert(argv.end(), args.begin(), args.end());
   std::vector<char *> cargv;
   // The pointers refer to the strings in argv, so argv must not change from here until the spawn.
   for (auto &a : argv) {
      cargv.push_back(a.data());
   }
   cargv.push_back(nullptr);

   // Close-on-exec keeps these descriptors out of programs that other threads may start meanwhile.
   // The copies that dup2 makes on 1 and 2 do not carry the flag, so the command keeps them.
   int out[2], err[2];
   if (::pipe2(out, O_CLOEXEC) != 0) {
      throw HarnessError(std::string("pipe: ") + std::strerror(errno));
   }
   if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw HarnessError(std::string("pipe: ") + std::strerror(errno));
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_adddup2(&actions, out[1], 1);
   posix_spawn_file_actions_adddup2(&actions, err[1], 2);
   // Nothing else of this process goes with it: a test's open files (an agent's datastore files
   // among them) would stay open, their locks held, as long as the command runs.
   posix_spawn_file_actions_addclosefrom_np(&actions, 3);
   pid_t pid = -1;
   // posix_spawn returns its error number instead of setting errno, which is why the message
   // further down uses this value.
   const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   ::close(out[1]);
   ::close(err[1]);
   std::string output, errors;
   if (spawned == 0) {
      pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
      std::string *sinks[2] = {&output, &errors};
      // Both pipes are drained together: reading one to its end first could block forever once the
      // command fills the other. The ends of file arrive only because this process closed its own
      // write ends above.
      int open = 2;
      while (open > 0) {
         if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
               continue;
            }
            break;
         }
         for (int i = 0; i < 2; i++) {
            // poll ignores entries with a negative descriptor and reports no events for them, so a
            // finished pipe drops out while the other goes on.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
               continue;
            }
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
               // Reached for data; a hang-up without data also gets to the read, which then
               // returns 0 and ends that stream.
               sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
               fds[i].fd = -1;
               open--;
            }
         }
      }
   }
   ::close(out[0]);
   ::close(err[0]);
   // Checked only after the pipes are closed, so that a failed spawn leaves no descriptors open.
   // There is no child to wait for in this case.
   if (spawned != 0) {
      throw HarnessError("cannot run " + argv[0] + ": " + std::strerror(spawned));
   }
   int status = 0;
   // The output has ended but the child still has to be reaped; a signal arriving here only
   // restarts the wait.
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string command;
      // Starts at 1 to leave out the path of the front, giving a message such as "cluster
      // --cluster t4321_1 heal failed (1): ...".
      for (size_t i = 1; i < argv.size(); i++) {
         command += (i > 1 ? " " : "") + argv[i];
      }
      throw HarnessError("cluster " + command + " failed (" + std::to_string(ExitCode(status)) + "): " + errors);
   }
   return output;
}

// ------------------------------------------------------------------------------- HostProcess

HostProcess::HostProcess(pid_t pid) : _pid(pid) {}

// The source gives up its process id, so its destructor neither kills nor waits for the process
// that now belongs here.
HostProcess::HostProcess(HostProcess &&other) noexcept : _pid(other._pid), _status(other._status) { other._pid = -1; }

HostProcess &HostProcess::operator=(HostProcess &&other) noexcept {
   if (this != &other) {
      // The process held so far is killed and reaped before its id is overwritten, since nothing
      // else would collect it.
      Reap();
      _pid = other._pid;
      _status = other._status;
      other._pid = -1;
   }
   return *this;
}

HostProcess::~HostProcess() { Reap(); }

// Kills only when no exit status has been stored. After a successful Wait the process is already
// reaped and the system may have given its id to another process, which must not be signalled.
void HostProcess::Reap() {
   if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      int status = 0;
      while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
   }
   _pid = -1;
}

std::optional<int> HostProcess::Wait(std::chrono::milliseconds timeout) {
   // A stored status is returned again without asking the kernel, as a child can be reaped only
   // once. A moved-from object has no process to wait for.
   if (_status || _pid <= 0) {
      return _status;
   }
   const auto end = std::chrono::steady_clock::now() + timeout;
   // A process descriptor becomes readable when the process exits, so the poll below wakes at that
   // moment or at the timeout, whichever is first.
   int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
   for (;;) {
      int status = 0;
      // Looked at before the time left, so a timeout of zero still picks up a process that has
      // already ended.
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
         _status = ExitCode(status);
         break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
         break;
      }
      if (pidfd >= 0) {
         pollfd p{pidfd, POLLIN, 0};
         ::poll(&p, 1, static_cast<int>(left.count()));
      } else {
         // Kernels without process descriptors: look again shortly.
         ::usleep(1000);
      }
   }
   if (pidfd >= 0) {
      ::close(pidfd);
   }
   return _status;
}

// ------------------------------------------------------------------------------- TestHost

std::string TestHost::PrivatePath(const std::string &fixedPath) const { return _dir + "/fs" + fixedPath; }

std::string TestHost::Enter() const {
   // Joining a mount namespace moves the working directory to its root; the same path is there.
   char cwd[4096];
   const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
   // Both namespace files are opened before either is joined, because joining the mount namespace
   // changes what their paths resolve to.
   int net = ::open(_netns.c_str(), O_RDONLY | O_CLOEXEC);
   int mnt = ::open(_mntns.c_str(), O_RDONLY | O_CLOEXEC);
   if (net < 0 || mnt < 0 || ::setns(net, CLONE_NEWNET) != 0 || ::setns(mnt, CLONE_NEWNS) != 0) {
      return "cannot enter host " + _name + ": " + std::strerror(errno);
   }
   ::close(net);
   ::close(mnt);
   // If the old directory is unknown or does not exist in the host's view, the process falls back
   // to the root.
   if (!haveCwd || ::chdir(cwd) != 0) {
      (void)!::chdir("/");
   }
   return "";
}

void TestHost::SetEnvironment() const {
   ::setenv("RAVIK_HARNESS_CLUSTER", _cluster.c_str(), 1);
   ::setenv("RAVIK_HARNESS_HOST", _name.c_str(), 1);
   // Unset rather than left alone: the child inherits this process's environment, which may name
   // the clock of another cluster.
   if (_clockPath.empty()) {
      ::unsetenv(kClockEnvironment);
   } else {
      ::setenv(kClockEnvironment, _clockPath.c_str(), 1);
   }
}

namespace {

// A child reports through a pipe that closes on exec (or that it closes itself) whether it got
// into the host, so that a process counts as started only once it is inside: one still on its
// way in could slip past a "down" that runs meanwhile.
class StartReport {
public:
   StartReport() {
      if (::pipe2(_fds, O_CLOEXEC) != 0) {
         throw HarnessError(std::string("pipe: ") + std::strerror(errno));
      }
   }
   ~StartReport() {
      CloseWriter();
      if (_fds[0] >= 0) {
         ::close(_fds[0]);
      }
   }
   // In the child.
   void Fail(const std::string &message) {
      (void)!::write(_fds[1], message.data(), message.size());
      ::_exit(kSpawnThrew);
   }
   void CloseWriter() {
      if (_fds[1] >= 0) {
         ::close(_fds[1]);
         // Marks the end as closed, so that the destructor does not close a descriptor number that
         // may have been reused since.
         _fds[1] = -1;
      }
   }
   // In the parent: throws with the child's message, after reaping it, if it did not get in.
   void Check(pid_t pid) {
      // The parent's own write end must go first, otherwise the read below would never see the end
      // of the pipe.
      CloseWriter();
      std::string message;
      char buffer[512];
      for (ssize_t n; (n = ::read(_fds[0], buffer, sizeof buffer)) != 0;) {
         if (n > 0) {
            message.append(buffer, static_cast<size_t>(n));
         } else if (errno != EINTR) {
            break;
         }
      }
      // An empty pipe means success: the child closed it, by exec or by hand, without writing.
      // With a message the child is on its way out, and it is reaped here because no HostProcess
      // will be made for it.
      if (!message.empty()) {
         while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
         }
         throw HarnessError(message);
      }
   }

private:
   int _fds[2] = {-1, -1};
};

}  // namespace

HostProcess TestHost::Start(const std::vector<std::string> &argv) const {
   if (argv.empty()) {
      throw HarnessError("Start needs a command");
   }
   std::vector<char *> cargv;
   for (auto &a : argv) {
      cargv.push_back(const_cast<char *>(a.c_str()));
   }
   cargv.push_back(nullptr);
   StartReport report;
   // Unwritten stdio output would be copied into the child by the fork and could then appear
   // twice.
   std::fflush(nullptr);
   pid_t pid = ::fork();
   if (pid < 0) {
      throw HarnessError(std::string("fork: ") + std::strerror(errno));
   }
   if (pid == 0) {
      // Opened before Enter, while the path still resolves in this process's mount namespace.
      // Append mode lets several programs of the host write to one log without overwriting each
      // other.
      int log = ::open(_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) {
         report.Fail("cannot open the log of host " + _name + ": " + std::strerror(errno));
      }
      const std::string error = Enter();
      if (!error.empty()) {
         report.Fail(error);
      }
      SetEnvironment();
      // The program gets none of this process's other descriptors (as for commands, above).
      ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execvp(cargv[0], cargv.data());
      // Reached only when exec failed. The call above merely marks descriptors close-on-exec, so
      // the report pipe is still open to carry this message.
      report.Fail(std::string("cannot run ") + cargv[0] + " in host " + _name + ": " + std::strerror(errno));
   }
   // Blocks until the exec closes the child's end of the pipe or a failure message arrives.
   report.Check(pid);
   return HostProcess(pid);
}

HostProcess TestHost::Spawn(const std::function<int()> &fn) const {
   StartReport report;
   std::fflush(nullptr);
   pid_t pid = ::fork();
   if (pid < 0) {
      throw HarnessError(std::string("fork: ") + std::strerror(errno));
   }
   if (pid == 0) {
      const std::string error = Enter();
      if (!error.empty()) {
         report.Fail(error);
      }
      SetEnvironment();
      // No exec will close the pipe here, so it is closed by hand before fn runs; otherwise the
      // parent would stay in Check until fn had finished.
      report.CloseWriter();
      int code = kSpawnThrew;
      try {
         code = fn();
      } catch (const std::exception &e) {
         std::fprintf(stderr, "in host %s: %s\n", _name.c_str(), e.what());
      } catch (...) {
         std::fprintf(stderr, "in host %s: unknown exception\n", _name.c_str());
      }
      // _exit skips the stdio flush, so buffered output has to be written out first. It also skips
      // the exit handlers and static destructors that the child inherited from the parent.
      std::fflush(nullptr);
      ::_exit(code);
   }
   report.Check(pid);
   return HostProcess(pid);
}

int TestHost::Call(const std::function<int()> &fn, std::chrono::milliseconds timeout) const {
   HostProcess p = Spawn(fn);
   // On timeout Wait gives nothing and the result is -1; p then goes out of scope, which kills and
   // reaps the child.
   return p.Wait(timeout).value_or(-1);
}

void TestHost::InNetwork(const std::function<void()> &fn) const {
   std::exception_ptr failure;
   // A thread of its own takes the namespace change with it when it ends, so the caller's thread
   // never leaves its network. The captured references stay valid because the worker is joined
   // before this method returns.
   std::thread worker([&] {
      try {
         // The network namespace is a thread's own: joining it leaves the rest of the process,
         // and its mount namespace, where they are.
         int net = ::open(_netns.c_str(), O_RDONLY | O_CLOEXEC);
         if (net < 0 || ::setns(net, CLONE_NEWNET) != 0) {
            // Saved before close, which may change errno.
            const std::string error = std::strerror(errno);
            if (net >= 0) {
               ::close(net);
            }
            throw HarnessError("cannot enter the network of host " + _name + ": " + error);
         }
         ::close(net);
         fn();
      } catch (...) {
         // An exception leaving a thread's function would terminate the process, so it is carried
         // over and rethrown in the caller after the join.
         failure = std::current_exception();
      }
   });
   worker.join();
   if (failure) {
      std::rethrow_exception(failure);
   }
}

std::vector<pid_t> TestHost::Kill(const std::string &signal) const {
   std::vector<pid_t> pids;
   // The signal name becomes an option, "TERM" giving "-TERM", and the front's output is read as
   // process ids separated by white space.
   for (const auto &w : Words(RunClusterCommand({"--cluster", _cluster, "kill", _name, "-" + signal}))) {
      pids.push_back(static_cast<pid_t>(std::stol(w)));
   }
   return pids;
}

std::string TestHost::Logs() const { return ReadFile(_log); }

// ------------------------------------------------------------------------------- TestCluster

TestCluster::TestCluster(int hosts, ClusterOptions options)
    : _name(options.name.empty() ? UniqueName() : options.name) {
   // The owner is this process, whose end marks the end of the cluster. The long listing supplies
   // the six fields per host that are parsed below.
   std::vector<std::string> args{"--cluster", _name, "up", std::to_string(hosts), "--owner", std::to_string(::getpid()),
                                 "--long"};
   if (options.clock) {
      args.push_back("--clock");
   }
   if (options.ignoreLimits) {
      args.push_back("--ignore-limits");
   }
   const std::string listing = RunClusterCommand(args);
   // Set as soon as the command has succeeded, so that the Down in the handler below really
   // removes the cluster if parsing or mapping fails.
   _up = true;
   try {
      std::string clockPath;
      std::istringstream lines(listing);
      for (std::string line; std::getline(lines, line);) {
         auto w = Words(line);
         if (w.size() == 2 && w[0] == "clock") {
            clockPath = w[1];
            continue;
         }
         // A host line holds name, address, network namespace, mount namespace, log and directory,
         // in that order. Other lines are refused rather than skipped.
         if (w.size() != 6) {
            throw HarnessError("unexpected host line: " + line);
         }
         TestHost h;
         h._name = w[0];
         h._address = w[1];
         h._netns = w[2];
         h._mntns = w[3];
         h._log = w[4];
         h._dir = w[5];
         h._cluster = _name;
         _hosts.push_back(std::move(h));
      }
      if (options.clock) {
         _clock = MappedFileClock::Open(clockPath);
         // Done after the whole listing is read, so the clock line may come before or after the
         // host lines.
         for (auto &h : _hosts) {
            h._clockPath = clockPath;
         }
      }
   } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the cluster has to
      // be taken down here.
      Down();
      throw;
   }
}

TestCluster::~TestCluster() {
   // An exception escaping a destructor would terminate the process, so the failure is only
   // printed.
   try {
      Down();
   } catch (const std::exception &e) {
      std::fprintf(stderr, "taking cluster %s down: %s\n", _name.c_str(), e.what());
   }
}

const TestHost &TestCluster::Host(const std::string &name) const {
   for (const auto &h : _hosts) {
      if (h.Name() == name) {
         return h;
      }
   }
   throw HarnessError("no host " + name + " in cluster " + _name);
}

// Follows the naming of the hosts from h1 upwards: 2 looks up "h2", and a number outside the
// cluster throws like an unknown name.
const TestHost &TestCluster::Host(int number) const {
   std::string name = "h";
   name += std::to_string(number);
   return Host(name);
}

std::string TestCluster::Command(const std::vector<std::string> &args) const {
   std::vector<std::string> all{"--cluster", _name};
   all.insert(all.end(), args.begin(), args.end());
   return RunClusterCommand(all);
}

// The word "from" separates the two groups: hosts {h1}, others {h2, h3} and oneWay give "partition
// --oneway h1 from h2 h3". Without others it is left out along with the second group.
void TestCluster::Partition(const std::vector<std::string> &hosts, const std::vector<std::string> &others,
                            bool oneWay) {
   std::vector<std::string> args{"partition"};
   if (oneWay) {
      args.push_back("--oneway");
   }
   args.insert(args.end(), hosts.begin(), hosts.end());
   if (!others.empty()) {
      args.push_back("from");
      args.insert(args.end(), others.begin(), others.end());
   }
   Command(args);
}

void TestCluster::Isolate(const std::string &host) { Command({"isolate", host}); }

void TestCluster::Heal() { Command({"heal"}); }

namespace {

// Options come before the name and the hosts after it, as in "datastore add --hangable shared h1
// h2". An empty host list adds nothing.
std::vector<std::string> AddArgs(const std::string &name, const std::vector<std::string> &hosts, bool hangable) {
   std::vector<std::string> args{"datastore", "add"};
   if (hangable) {
      args.push_back("--hangable");
   }
   args.push_back(name);
   args.insert(args.end(), hosts.begin(), hosts.end());
   return args;
}

// Exactly one word is accepted, so empty output or extra text raises an error instead of passing
// for a path.
std::string AddedPath(const std::string &output) {
   auto w = Words(output);
   if (w.size() != 1) {
      throw HarnessError("datastore add printed no path");
   }
   return w[0];
}

}  // namespace

std::string TestCluster::AddDatastore(const std::string &name, const std::vector<std::string> &hosts) {
   return AddedPath(Command(AddArgs(name, hosts, false)));
}

std::string TestCluster::AddHangableDatastore(const std::string &name, const std::vector<std::string> &hosts) {
   return AddedPath(Command(AddArgs(name, hosts, true)));
}

void TestCluster::CutDatastore(const std::string &name, const std::string &host) {
   Command({"datastore", "cut", name, host});
}

void TestCluster::HangDatastore(const std::string &name, const std::string &host) {
   Command({"datastore", "hang", name, host});
}

void TestCluster::RestoreDatastore(const std::string &name, const std::string &host) {
   std::vector<std::string> args{"datastore", "restore", name};
   // An empty host is left out altogether; passing it on would hand the front an empty argument
   // instead of none.
   if (!host.empty()) {
      args.push_back(host);
   }
   Command(args);
}

MappedFileClock &TestCluster::Clock() {
   if (!_clock) {
      throw HarnessError("cluster " + _name + " was made without a clock");
   }
   return *_clock;
}

void TestCluster::Down() {
   if (!_up) {
      return;
   }
   // Cleared before the command runs, so a second call, such as the destructor's after an explicit
   // Down, does nothing. Dropping the clock next means that Clock throws from then on and
   // references taken from it are no longer valid.
   _up = false;
   _clock.reset();
   Command({"down"});
}

}  // namespace Harness
}  // namespace Testing
