// Where a request's parts end, found in bytes fed as they arrive: the header block within its
// limits, whatever the reads cut it into, and chunked bodies, well and badly framed.
#include "server/http/core/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavek::http {
namespace {

// Feeds the text `step` bytes at a time, as reads of that size would; the status of the last scan.
HeadStatus scan_in_steps(HeadScanner& s, std::string& buffer, const std::string& text, std::size_t step) {
  HeadStatus st = HeadStatus::NeedMore;
  for (std::size_t at = 0; at < text.size() && st == HeadStatus::NeedMore; at += step) {
    buffer += text.substr(at, step);
    st = s.scan(buffer);
  }
  return st;
}

TEST(HeadScanner, FindsTheBlockWhateverTheReadsCutItInto) {
  const std::string text = "\r\n\nPOST /a HTTP/1.1\r\nHost: h\nX-Two: b\r\n\r\n{\"body\": 1}";
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    HeadScanner s({});
    std::string buffer;
    ASSERT_EQ(scan_in_steps(s, buffer, text, step), HeadStatus::Done) << step;
    EXPECT_EQ(s.request_line(buffer), "POST /a HTTP/1.1");
    EXPECT_EQ(s.lines(buffer), (std::vector<std::string_view>{"Host: h", "X-Two: b"}));
    EXPECT_EQ(buffer.substr(s.size()), std::string("{\"body\": 1}").substr(0, buffer.size() - s.size()));
  }
}

TEST(HeadScanner, RefusesWhatPassesItsLimits) {
  const HeadLimits limits{20, 10, 2};
  struct Case {
    const char* name;
    std::string text;
    HeadStatus status;
  } cases[] = {
      {"request line at the limit", "GET /" + std::string(6, 'a') + " HTTP/1.0\r\n\r\n", HeadStatus::Done},
      {"request line over it", "GET /" + std::string(7, 'a') + " HTTP/1.0\r\n\r\n",
       HeadStatus::RequestLineTooLong},
      {"request line over it, unended", "GET /" + std::string(40, 'a'), HeadStatus::RequestLineTooLong},
      {"header line at the limit", "GET / HTTP/1.0\r\nX: 3456789\r\n\r\n", HeadStatus::Done},
      {"header line over it", "GET / HTTP/1.0\r\nX: 34567890\r\n\r\n", HeadStatus::HeaderLineTooLong},
      {"header line over it, unended", "GET / HTTP/1.0\r\nX: " + std::string(30, 'v'),
       HeadStatus::HeaderLineTooLong},
      {"two headers", "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n", HeadStatus::Done},
      {"three headers", "GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", HeadStatus::TooManyHeaders},
  };
  for (const Case& c : cases) {
    HeadScanner s(limits);
    std::string buffer;
    EXPECT_EQ(scan_in_steps(s, buffer, c.text, 3), c.status) << c.name;
  }
}

TEST(HeadScanner, EmptyLinesBeforeTheRequestCanLeaveTheBuffer) {
  HeadScanner s({});
  std::string buffer(10000, '\n');
  ASSERT_EQ(s.scan(buffer), HeadStatus::NeedMore);
  ASSERT_EQ(s.droppable(), 10000u);
  buffer.erase(0, s.droppable());
  s.dropped(10000);
  buffer += "GET / HTTP/1.0\r\n";
  ASSERT_EQ(s.scan(buffer), HeadStatus::NeedMore);
  EXPECT_EQ(s.droppable(), 0u);
  buffer += "\r\n";
  ASSERT_EQ(s.scan(buffer), HeadStatus::Done);
  EXPECT_EQ(s.request_line(buffer), "GET / HTTP/1.0");
}

TEST(ChunkedDecoder, DecodesWellFramedBodiesAndRefusesTheRest) {
  using S = ChunkedDecoder::Status;
  struct Case {
    const char* name;
    std::string text;
    S status;
    std::string body;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", S::Done, "abcde"},
      {"hex sizes, extensions, trailers", "A;x=1\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", S::Done, "0123456789"},
      {"bare line ends", "1\nz\n0\n\n", S::Done, "z"},
      {"no size", "\r\nabc\r\n0\r\n\r\n", S::Bad, ""},
      {"not hexadecimal", "zz\r\n{}\r\n0\r\n\r\n", S::Bad, ""},
      {"data longer than its size", "2\r\n{}XX\r\n0\r\n\r\n", S::Bad, "{}"},
      {"past the limit", "11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n", S::TooLarge, ""},
      {"a size too large for any limit", "fffffffffffffffffffff\r\n", S::TooLarge, ""},
      {"cut short", "3\r\nabc\r\n", S::NeedMore, "abc"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 1000u}) {
      ChunkedDecoder d(16);
      std::string body;
      S st = S::NeedMore;
      for (std::size_t at = 0; at < c.text.size() && st == S::NeedMore; at += step) {
        std::size_t used = 0;
        st = d.feed(std::string_view(c.text).substr(at, step), body, used);
      }
      EXPECT_EQ(st, c.status) << c.name << " / " << step;
      if (st != S::Bad && st != S::TooLarge) {
        EXPECT_EQ(body, c.body) << c.name << " / " << step;
      }
    }
  }
}

TEST(ChunkedDecoder, SaysWhereTheBodyEnds) {
  ChunkedDecoder d(100);
  std::string body;
  std::size_t used = 0;
  const std::string text = "2\r\nok\r\n0\r\n\r\nGET /next";
  ASSERT_EQ(d.feed(text, body, used), ChunkedDecoder::Status::Done);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(text.substr(used), "GET /next");
}

}  // namespace
}  // namespace tavek::http
