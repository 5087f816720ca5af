// Test programs see warnings, errors and panics of the default logger on standard error, so that
// death tests can match them.

#include <unistd.h>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"

namespace {

class StandardErrorWriter : public Brask::Writer, public Brask::ObjectImpl {
public:
   void Write(const char *data, int32_t length) override {
      while (length > 0) {
         ssize_t n = ::write(2, data, static_cast<size_t>(length));
         if (n <= 0) {
            return;
         }
         data += n;
         length -= static_cast<int32_t>(n);
      }
   }
   void Close() override {}
};

[[maybe_unused]] const bool g_installed = [] {
   using namespace Brask::Service;
   Brask::Ref<Brask::Writer> sink(new StandardErrorWriter());
   GetDefaultLogger()->GetOutput()->AddWriter("stderr", CreatePlainLogWriter(sink, kLogWarning));
   return true;
}();

}  // namespace
