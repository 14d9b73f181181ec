#include "server/http/core/message.h"

#include <stdexcept>

namespace tavek::http {

namespace {

class MemoryBody : public BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string read(std::size_t n) override {
    if (pos_ == 0 && n >= bytes_.size()) {
      std::string all = std::move(bytes_);
      bytes_.clear();
      return all;
    }
    std::string out = bytes_.substr(pos_, n);
    pos_ += out.size();
    return out;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::shared_ptr<BodyReader> memory_body(std::string bytes) {
  return std::make_shared<MemoryBody>(std::move(bytes));
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string Request::header_text(std::string_view name) const {
  const std::string* v = header(name);
  return v ? *v : std::string();
}

std::string Request::read_body(std::size_t n) const { return body ? body->read(n) : std::string(); }

void Reply::start(int status, std::string reason) {
  if (started_) throw std::logic_error("reply already started");
  started_ = true;
  status_ = status;
  reason_ = std::move(reason);
}

void Reply::add_header(std::string name, std::string value) {
  if (!started_ || headers_finished_) throw std::logic_error("header outside the header block");
  headers_.push_back({std::move(name), std::move(value)});
}

void Reply::finish_headers() {
  if (!started_ || headers_finished_) throw std::logic_error("header block ended twice");
  headers_finished_ = true;
}

void Reply::write(std::string_view bytes) {
  if (!headers_finished_) throw std::logic_error("body before the header block ended");
  body();  // pieces taken over come first
  body_.append(bytes);
}

void Reply::take_body(std::string&& bytes) {
  if (!headers_finished_) throw std::logic_error("body before the header block ended");
  body();  // pieces taken over come first
  if (body_.empty())
    body_ = std::move(bytes);
  else
    body_.append(bytes);
}

void Reply::take_body(std::vector<std::string>&& pieces) {
  if (!headers_finished_) throw std::logic_error("body before the header block ended");
  for (std::string& piece : pieces) pieces_.push_back(std::move(piece));
}

const std::string& Reply::body() const {
  if (!pieces_.empty()) {
    std::size_t size = body_.size();
    for (const std::string& piece : pieces_) size += piece.size();
    body_.reserve(size);
    for (const std::string& piece : pieces_) body_.append(piece);
    pieces_.clear();
  }
  return body_;
}

std::vector<std::string_view> Reply::body_pieces() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size() + 1);
  if (!body_.empty()) out.emplace_back(body_);
  for (const std::string& piece : pieces_)
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

void Reply::reset() { *this = Reply(); }

void Reply::keep(std::shared_ptr<void> value) { kept_.push_back(std::move(value)); }

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t Reply::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers_) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

}  // namespace tavek::http
