#include "server/http/core/request_framing.h"

#include <algorithm>

#include "base/encoding.h"

namespace tavek::http {

namespace {

// The longest chunk-size or trailer line taken, like a header line.
constexpr std::size_t kMaxChunkLine = 65536;
constexpr std::size_t kMaxTrailers = 100;

}  // namespace

HeadStatus HeadScanner::scan(std::string_view b) {
  for (;;) {
    const std::size_t nl = b.find('\n', std::max(scan_, pos_));
    if (nl == std::string_view::npos) {
      scan_ = b.size();
      const std::size_t partial = b.size() - pos_;
      const std::size_t cap = have_request_line_ ? limits_.header_line : limits_.request_line;
      if (partial > cap + 1) {
        return have_request_line_ ? HeadStatus::HeaderLineTooLong : HeadStatus::RequestLineTooLong;
      }
      return HeadStatus::NeedMore;
    }
    Span line{pos_, nl - pos_};
    if (line.size > 0 && b[nl - 1] == '\r') --line.size;
    pos_ = scan_ = nl + 1;
    if (!have_request_line_) {
      if (line.size > limits_.request_line) return HeadStatus::RequestLineTooLong;
      if (line.size == 0) continue;  // stray line ends before a request are tolerated
      request_line_ = line;
      have_request_line_ = true;
      continue;
    }
    if (line.size == 0) return HeadStatus::Done;
    if (line.size > limits_.header_line) return HeadStatus::HeaderLineTooLong;
    if (lines_.size() >= limits_.headers) return HeadStatus::TooManyHeaders;
    lines_.push_back(line);
  }
}

void HeadScanner::dropped(std::size_t n) {
  pos_ -= n;
  scan_ -= n;
}

std::vector<std::string_view> HeadScanner::lines(std::string_view buffer) const {
  std::vector<std::string_view> out;
  out.reserve(lines_.size());
  for (const Span& s : lines_) out.push_back(piece(buffer, s));
  return out;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::string& body, std::size_t& used) {
  std::size_t i = 0;
  while (i < in.size() && part_ != Part::Done) {
    if (part_ == Part::Data) {
      const std::size_t take = std::min(left_, in.size() - i);
      body.append(in.substr(i, take));
      i += take;
      left_ -= take;
      if (left_ == 0) part_ = Part::DataEnd;
      continue;
    }
    const std::size_t nl = in.find('\n', i);
    const std::size_t end = nl == std::string_view::npos ? in.size() : nl;
    line_.append(in.substr(i, end - i));
    if (line_.size() > kMaxChunkLine + 1) return Status::Bad;
    i = nl == std::string_view::npos ? in.size() : nl + 1;
    if (nl == std::string_view::npos) break;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    const Status s = line_end(line_, body.size());
    line_.clear();
    if (s == Status::Bad || s == Status::TooLarge) return s;
  }
  used = i;
  return part_ == Part::Done ? Status::Done : Status::NeedMore;
}

ChunkedDecoder::Status ChunkedDecoder::line_end(std::string_view line, std::size_t body_size) {
  switch (part_) {
    case Part::Size: {
      std::size_t size = 0;
      std::size_t k = 0;
      for (; k < line.size() && encoding::hex_value(line[k]) >= 0; ++k) {
        if (size > (limit_ >> 4)) return Status::TooLarge;
        size = size * 16 + static_cast<std::size_t>(encoding::hex_value(line[k]));
      }
      if (k == 0) return Status::Bad;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      if (k < line.size() && line[k] != ';') return Status::Bad;
      if (size > limit_ || body_size > limit_ - size) return Status::TooLarge;
      left_ = size;
      part_ = size == 0 ? Part::Trailer : Part::Data;
      return Status::NeedMore;
    }
    case Part::DataEnd:
      if (!line.empty()) return Status::Bad;
      part_ = Part::Size;
      return Status::NeedMore;
    case Part::Trailer:
      if (line.empty()) {
        part_ = Part::Done;
        return Status::Done;
      }
      return ++trailers_ > kMaxTrailers ? Status::Bad : Status::NeedMore;
    case Part::Data:
    case Part::Done:
      break;
  }
  return Status::Bad;
}

}  // namespace tavek::http
