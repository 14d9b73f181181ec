#pragma once
// The server's exception log. A request that fails unexpectedly leaves one entry in
// tavek_server_error.log, and the user is shown only the entry's short trace id, so that support can
// find the entry from what the user reports.
#include <exception>
#include <string>

namespace tavek::http {

class Handler;

// Appends "[<now>] request=<id> ip=<client> path=<target> error=<Type('message')>", the stack text
// and an empty line, in one write. Returns the 10-character id, or "unknown" when the entry could not
// be written. Never throws.
std::string log_server_exception(const Handler& handler, std::exception_ptr error) noexcept;

namespace detail {
// The failure's type name followed by its message in parentheses: std::runtime_error('boom').
std::string exception_repr(std::exception_ptr error);
// The calls that led to the error guard, innermost first, ending with a line end.
std::string stack_text(std::exception_ptr error);
}  // namespace detail

}  // namespace tavek::http
