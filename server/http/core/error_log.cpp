#include "server/http/core/error_log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/core/handler.h"
#include "server/security/throttle.h"
#include "server/startup.h"

namespace tavek::http {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string current_exception_type() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? demangle(t->name()) : std::string("unknown");
}

}  // namespace

namespace detail {

std::string exception_repr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return demangle(typeid(e).name()) + "(" + text::quoted(e.what()) + ")";
  } catch (...) {
    return current_exception_type() + "()";
  }
}

std::string stack_text(std::exception_ptr error) {
  std::string out = "Stack at the error guard (innermost first):\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    std::string where(1, '?');
    if (::dladdr(frames[i], &info) && info.dli_sname) {
      where = demangle(info.dli_sname);
    } else if (info.dli_fname) {
      char offset[32];
      std::snprintf(
          offset, sizeof offset, "+0x%zx",
          static_cast<std::size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase)));
      where = std::string(info.dli_fname) + offset;
    }
    out += "  #" + std::to_string(i - 1) + " " + where + "\n";
  }
  out += exception_repr(error) + "\n";
  return out;
}

}  // namespace detail

std::string log_server_exception(const Handler& handler, std::exception_ptr error) noexcept {
  try {
    std::string rid = encoding::hex_encode(crypto::random_bytes(5));
    const std::string& target = handler.request().target;
    std::string entry;
    entry.append("[").append(server::now_iso()).append("] request=").append(rid);
    entry.append(" ip=").append(security::client_ip(handler.view()));
    entry.append(" path=").append(target.empty() ? std::string("?") : target);
    entry.append(" error=").append(detail::exception_repr(error)).append("\n");
    entry.append(detail::stack_text(error)).append("\n");
    files::append(server::config().ERROR_LOG, entry);
    return rid;
  } catch (...) {
    return "unknown";
  }
}

}  // namespace tavek::http
