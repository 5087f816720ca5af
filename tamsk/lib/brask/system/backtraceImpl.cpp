#include "tamsk/lib/brask/system/backtraceImpl.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unwind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/productInfo.h"
#include "tamsk/lib/brask/main/demangle.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {

BacktraceSettings &GetBacktraceSettings() {
   static BacktraceSettings settings;
   return settings;
}

namespace {

#if defined(__aarch64__)
constexpr char kCpu[] = "arm_64";
#else
constexpr char kCpu[] = "x86_64";
#endif

struct UnwindState {
   BacktraceFrames *frames;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context *context, void *arg) {
   auto *state = static_cast<UnwindState *>(arg);
   if (state->frames->count >= kMaxBacktraceFrames) {
      return _URC_END_OF_STACK;
   }
   uintptr_t ip = _Unwind_GetIP(context);
   if (ip == 0) {
      return _URC_END_OF_STACK;
   }
   state->frames->frames[state->frames->count++] = ip;
   return _URC_NO_REASON;
}

// Renders one frame: module and offset, then the demangled function when asked and known.
class FrameSymbolizer {
public:
   FrameSymbolizer(const uint64_t *frames, int count, bool resolve) : _frames(frames), _resolve(resolve) {
      if (count > 0) {
         void *addresses[kMaxBacktraceFrames];
         for (int i = 0; i < count; ++i) {
            addresses[i] = reinterpret_cast<void *>(frames[i]);
         }
         _symbols = backtrace_symbols(addresses, count);
      }
   }
   ~FrameSymbolizer() { std::free(_symbols); }
   FrameSymbolizer(const FrameSymbolizer &) = delete;
   FrameSymbolizer &operator=(const FrameSymbolizer &) = delete;

   void FormatFrame(int index, std::string &out) const {
      out.clear();
      FormatModuleAddress(_frames[index], out);
      if (_symbols == nullptr || !_resolve || _symbols[index] == nullptr) {
         return;
      }
      const char *open = std::strchr(_symbols[index], '(');
      const char *plus = open ? std::strchr(open, '+') : nullptr;
      if (plus == nullptr) {
         return;
      }
      std::string mangled(open + 1, plus);
      int status = -1;
      std::string demangled = DemangledName(mangled.c_str(), status);
      if (status == 0) {
         out.append(": ").append(demangled);
      }
   }

private:
   const uint64_t *_frames;
   bool _resolve;
   char **_symbols = nullptr;
};

bool ResolveFlag(int32_t resolveMode) {
   switch (resolveMode) {
   case 0:
      return false;
   case 1:
      return true;
   case 2:
      return GetBacktraceSettings().resolveSymbols;
   default:
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
}

// One line of hexadecimal addresses after the build tag, at most 1023 characters.
std::string CompactText(const uint64_t *frames, int count) {
   char buffer[1024];
   size_t used = 0;
   int n = std::snprintf(buffer, sizeof buffer, "build-%05u", ProductInfo_GetBuildNumber());
   used = n > 0 ? std::min(static_cast<size_t>(n), sizeof buffer - 1) : 0;
   for (int i = 0; i < count && used < sizeof buffer - 1; ++i) {
      n = std::snprintf(buffer + used, sizeof buffer - used, " 0x%lx", static_cast<unsigned long>(frames[i]));
      if (n < 0 || static_cast<size_t>(n) >= sizeof buffer - used) {
         break;  // a frame that does not fit whole is left out
      }
      used += static_cast<size_t>(n);
   }
   return std::string(buffer, used);
}

}  // namespace

void FormatModuleAddress(uint64_t address, std::string &out) {
   Dl_info info;
   if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_fname == nullptr) {
      out = "(no module)";
      return;
   }
   const char *base = std::strrchr(info.dli_fname, '/');
   base = base ? base + 1 : info.dli_fname;
   unsigned long offset = static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(info.dli_fbase));
   char digits[32];
   std::snprintf(digits, sizeof digits, "%08lX", offset);
   out.assign(base).append("[0x").append(digits).append("]");
}

BacktraceImpl::BacktraceImpl(Capture how) {
   if (how == Capture::kUnwind) {
      UnwindState state{&_frames};
      _Unwind_Backtrace(&CollectFrame, &state);
   } else {
      void *addresses[kMaxBacktraceFrames];
      int n = backtrace(addresses, static_cast<int>(kMaxBacktraceFrames));
      _frames.count = n > 0 ? static_cast<uint32_t>(n) : 0;
      for (uint32_t i = 0; i < _frames.count; ++i) {
         _frames.frames[i] = reinterpret_cast<uintptr_t>(addresses[i]);
      }
   }
}

BacktraceImpl::BacktraceImpl(const uint64_t *frames, uint32_t count) {
   _frames.count = std::min(count, kMaxBacktraceFrames);
   std::copy(frames, frames + _frames.count, _frames.frames);
}

void BacktraceImpl::Format(std::string &out, int32_t resolveMode, int32_t start, int32_t count, int32_t style) const {
   start = std::max(start, 0);
   int64_t end = static_cast<int64_t>(start) + count;
   int32_t total = static_cast<int32_t>(_frames.count);
   if (end > total) {
      end = total;
   }
   start = std::min(start, total);
   int32_t n = end > start ? static_cast<int32_t>(end - start) : 0;
   if (style == 1 || style == 2) {
      out = CompactText(_frames.frames + start, n);
      return;
   }
   out.clear();
   out.reserve(static_cast<size_t>(n) * 64 + 300);
   ScratchStringWriter writer(out);
   std::string component = Service::GetLogComponentName();
   Brask::Format(writer,
                 "[backtrace begin] product: %1, version: %2, build: build-%3, tag: %4, cpu: %5, os: %6, "
                 "buildType: %7\n",
                 ProductInfo_GetName(), ProductInfo_GetVersion(), FormatArg(ProductInfo_GetBuildNumber(), "%05u"),
                 component, kCpu, "linux", "release");
   FrameSymbolizer symbolizer(_frames.frames + start, n, ResolveFlag(resolveMode));
   std::string frame;
   for (int32_t i = 0; i < n; ++i) {
      symbolizer.FormatFrame(i, frame);
      Brask::Format(writer, "backtrace[%1] %2\n", FormatArg(start + i, "%02d"), frame);
   }
   writer.Write("[backtrace end]", 15);
}

std::string BacktraceImpl::ToString() const {
   std::string out;
   Format(out, 1, 0, static_cast<int32_t>(_frames.count), 0);
   return out;
}

}  // namespace Brask::System
