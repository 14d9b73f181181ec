// The messages that docs/api.md and docs/data-document.md quote are texts the server program can
// send: each is found whole among the texts of the built TavekProServer (its read-only data, where
// the string literals lie), or, when the page marks it as composed (a part in angle brackets, such
// as <N> or <the reason>, stands for what the server fills in), each of its fixed parts is. The
// quotes checked are those that hold Arabic, and every quote in the `error` cell of a refusal
// table.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>  // memmem

#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace tavek::testing {
namespace {

struct Quote {
  std::string text;
  int line = 0;
};

bool holds_arabic(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0xD8 && c <= 0xDB) return true;  // lead bytes of U+0600..U+06FF
  return false;
}

// Markdown's escapes within a table ("\|") written as the character itself.
std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') continue;
    out += s[i];
  }
  return out;
}

// The "..." of one piece of text, pairs of quotes in order.
void quotes_in(const std::string& text, int line, bool all, std::vector<Quote>& out) {
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) return;
    std::string q = unescaped(text.substr(open + 1, close - open - 1));
    if (!q.empty() && (all || holds_arabic(q))) out.push_back({std::move(q), line});
    open = text.find('"', close + 1);
  }
}

// The quotes of a page: its paragraphs (and bullets with the lines that continue them) joined into
// one line each, since a quote may wrap; the cells of its tables one by one; its fenced blocks left
// out.
std::vector<Quote> page_quotes(const std::string& page) {
  std::vector<Quote> out;
  std::istringstream in(page);
  std::string paragraph;
  int paragraph_line = 0;
  bool fenced = false;
  int number = 0;
  const auto flush = [&] {
    quotes_in(paragraph, paragraph_line, false, out);
    paragraph.clear();
  };
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      flush();
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (line.rfind("|", 0) == 0) {
      flush();
      // A refusal row: its status, then the `error` cell, whose every quote is a message.
      std::vector<std::string> cells;
      std::size_t start = 1;
      for (std::size_t bar; (bar = line.find(" | ", start)) != std::string::npos; start = bar + 3)
        cells.push_back(line.substr(start, bar - start));
      cells.push_back(line.substr(start));
      const bool refusal = cells.size() >= 2 && !cells[0].empty() &&
                           cells[0].find_first_not_of(" 0123456789,") == std::string::npos;
      for (std::size_t i = 0; i < cells.size(); ++i) quotes_in(cells[i], number, refusal && i == 1, out);
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    if (paragraph.empty()) paragraph_line = number;
    paragraph += (paragraph.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
  }
  flush();
  return out;
}

// The read-only data of an ELF program file, where its string literals lie; empty when the file
// is no 64-bit ELF file or has no such section.
std::string_view read_only_data(const std::string& file) {
  Elf64_Ehdr head;
  if (file.size() < sizeof head) return {};
  std::memcpy(&head, file.data(), sizeof head);
  if (std::memcmp(head.e_ident, ELFMAG, SELFMAG) != 0 || head.e_ident[EI_CLASS] != ELFCLASS64) return {};
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    const std::size_t at = head.e_shoff + i * sizeof s;
    if (at + sizeof s <= file.size()) std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(head.e_shstrndx);
  for (std::size_t i = 0; i < head.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    const std::size_t name = names.sh_offset + s.sh_name;
    if (name < file.size() && file.compare(name, 8, ".rodata\0", 8) == 0 &&
        s.sh_offset + s.sh_size <= file.size())
      return std::string_view(file).substr(s.sh_offset, s.sh_size);
  }
  return {};
}

bool holds(std::string_view data, const std::string& part) {
  return ::memmem(data.data(), data.size(), part.data(), part.size()) != nullptr;
}

// The fixed parts of a message: the pieces between its <...> parts; the message itself when it
// has none.
std::vector<std::string> fixed_parts(const std::string& message) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t open = message.find('<'); open != std::string::npos; open = message.find('<', from)) {
    const std::size_t close = message.find('>', open);
    if (close == std::string::npos) break;
    parts.push_back(message.substr(from, open - from));
    from = close + 1;
  }
  parts.push_back(message.substr(from));
  std::erase_if(parts, [](const std::string& p) { return p.find_first_not_of(' ') == std::string::npos; });
  return parts;
}

TEST(ApiReference, EveryQuotedMessageIsATextOfTheServer) {
  const std::string program = read_file_text(dist_dir() / "TavekProServer");
  const std::string_view texts = read_only_data(program);
  ASSERT_FALSE(texts.empty()) << "the server program has no read-only data section";
  for (const char* page : {"docs/api.md", "docs/data-document.md"}) {
    const std::vector<Quote> quotes = page_quotes(read_file_text(repository_path(page)));
    EXPECT_FALSE(quotes.empty()) << page;
    for (const Quote& q : quotes) {
      for (const std::string& part : fixed_parts(q.text)) {
        EXPECT_TRUE(holds(texts, part))
            << page << " line " << q.line << ": \"" << q.text << "\" is not a text of the server"
            << (part == q.text ? std::string() : " (its part \"" + part + "\" is not)");
      }
    }
  }
}

}  // namespace
}  // namespace tavek::testing
