#pragma once
// The request and reply as the handler and the routes see them. The socket layer (server.cpp) fills
// a Request from the wire and sends what a Reply collected; tests build both in memory, so routes run
// without sockets.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::http {

struct Header {
  std::string name;
  std::string value;
};

// The client stopped sending in the middle of a body it was left to read from the socket (idle
// time-out). Not a failure of the route: the connection is closed without a reply.
class ClientGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes that follow the header block: read whole by the listener before the handler runs, or
// (a listener without a body plan) read from the socket only when a route asks for them.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes; fewer when there are no more. From the socket: fewer when the client closes the
  // connection first, and ClientGone when it stays silent longer than the body time-out.
  virtual std::string read(std::size_t n) = 0;
};

// A body held in memory (read ahead by the listener, tests, replays inside the process). A read of
// all that is left takes the bytes over instead of copying them.
std::shared_ptr<BodyReader> memory_body(std::string bytes);

class MemoryCharge;

struct Request {
  std::string method;           // as sent ("GET", "POST", ...)
  std::string target;           // raw request target, never percent-decoded
  std::string version;          // "HTTP/1.1", "HTTP/1.0"
  std::string request_line;     // the first line without its line end
  std::vector<Header> headers;  // in arrival order, duplicates kept
  std::string peer_host;        // TCP peer address text ("" when unknown)
  int peer_port = 0;
  std::shared_ptr<BodyReader> body;
  // The request's share of the memory budget (memory_budget.h), which a parsed body is charged to;
  // none for a request built in memory.
  std::shared_ptr<MemoryCharge> memory;

  // First header of that name (case-insensitive), or none.
  const std::string* header(std::string_view name) const;
  // The same as text, "" when absent.
  std::string header_text(std::string_view name) const;
  // Up to n bytes of the body ("" when the request has no body reader).
  std::string read_body(std::size_t n) const;
};

// One reply, collected whole before it is sent. Headers keep the order in which they were added.
class Reply {
 public:
  void start(int status, std::string reason);
  void add_header(std::string name, std::string value);
  void finish_headers();
  void write(std::string_view bytes);
  // The same, taking the text over when it is the whole body so far: a reply that carries a whole
  // document is not copied once more.
  void take_body(std::string&& bytes);
  // The same for a body written in pieces (json::write_pieces): the socket layer sends them one
  // after the other, never joined into one text of the body's full size.
  void take_body(std::vector<std::string>&& pieces);
  // Drops whatever was written so far (a route that failed after it had started its reply).
  void reset();
  // Keeps a value alive as long as the reply: the socket layer lets a reply go only after its
  // connection is closed, so a reply built from a whole document frees that tree once the client
  // has its bytes rather than while the client waits for them.
  void keep(std::shared_ptr<void> value);

  bool started() const { return started_; }
  bool headers_finished() const { return headers_finished_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The whole body; pieces taken over are joined here first.
  const std::string& body() const;
  // The body in the pieces it was written in, for sending; their bytes stay the reply's.
  std::vector<std::string_view> body_pieces() const;
  // First value of a header (case-insensitive), or none; how many headers carry the name.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;

 private:
  bool started_ = false;
  bool headers_finished_ = false;
  int status_ = 0;
  std::string reason_;
  std::vector<Header> headers_;
  // The body is body_ followed by pieces_; body() folds the pieces into body_ (so both change in a
  // const call: a reply belongs to one thread).
  mutable std::string body_;
  mutable std::vector<std::string> pieces_;
  std::vector<std::shared_ptr<void>> kept_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace tavek::http
