// The reply members docs/api.md lists against the replies of the built server: every JSON reply
// (2xx) of the golden run's record, tests/data/golden_scenario.txt, which GoldenScenario holds byte
// for byte to what the server program answers. A route answered there must have a member list; a
// listed member that a reply lacks fails (unless the list says "when" it is there), and so does a
// member of a reply that its list leaves out, at the top level and in every nested object whose
// members the page lists. To check another route or another form of a reply, add its call to the
// golden run and record it again.
//
// A list, as the page writes it: a line "Reply...:" and then bullets "- `a`, `b`: what they hold".
// A bullet indented under another lists the members of the object (or of each item of the list)
// that the other names; "as `x` in `METHOD /path`" takes the members of `x` in that route's reply,
// and "as the reply of `METHOD /path`" that whole reply. A line "Reply: as the reply of `METHOD
// /path`" gives the section that route's lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "tests/http/routing/api_reference.h"
#include "tests/support/test_support.h"

namespace tavek::http {
namespace {

using namespace reference;

struct Member {
  std::string name;
  bool sometimes = false;       // the description starts with "when"
  bool named_members = false;   // its own members are listed (below it or by reference)
  std::vector<Member> members;  // of the object, or of each item of the list
  std::string reference;        // "METHOD /path" and, after a space, the member; empty: none
  int line = 0;
};

struct Form {
  std::vector<Member> members;
  int line = 0;
};

// The lists of one section, as written: its own forms, and the routes whose forms it takes.
struct SectionLists {
  std::vector<Form> forms;
  std::vector<std::string> borrowed;  // "METHOD /path"
};

std::string where(int line) { return "docs/api.md line " + std::to_string(line); }

// The text of the first "`...`" at or after `from`, and where it ends; none when there is none.
std::optional<std::string> code_span(const std::string& s, std::size_t from, std::size_t* end = nullptr) {
  const std::size_t open = s.find('`', from);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t close = s.find('`', open + 1);
  if (close == std::string::npos) return std::nullopt;
  if (end != nullptr) *end = close + 1;
  return s.substr(open + 1, close - open - 1);
}

// "as the reply of `M /p`" gives "M /p"; "as `x` in `M /p`" gives "M /p x".
std::string reference_in(const std::string& description) {
  std::size_t at = description.find("as the reply of `");
  if (at != std::string::npos) return code_span(description, at).value_or("");
  for (at = description.find("as `"); at != std::string::npos; at = description.find("as `", at + 1)) {
    std::size_t end = 0;
    const std::optional<std::string> member = code_span(description, at, &end);
    if (!member || description.compare(end, 5, " in `") != 0) continue;
    const std::optional<std::string> route = code_span(description, end);
    if (route) return *route + " " + *member;
  }
  return "";
}

// One bullet "- `a`, `b` and `c`: description" into its members; false when it cannot be read.
bool read_bullet(const std::string& item, int line, std::vector<Member>& out) {
  std::size_t p = 0;
  std::vector<std::string> names;
  for (;;) {
    if (p >= item.size() || item[p] != '`') return false;
    const std::size_t close = item.find('`', p + 1);
    if (close == std::string::npos || close == p + 1) return false;
    names.push_back(item.substr(p + 1, close - p - 1));
    p = close + 1;
    bool more = false;
    for (const char* separator : {", and ", ", ", " and "}) {
      const std::string sep = separator;
      if (item.compare(p, sep.size() + 1, sep + "`") == 0) {
        p += sep.size();
        more = true;
        break;
      }
    }
    if (!more) break;
  }
  std::string description;
  if (p < item.size()) {
    if (item[p] != ':' || (p + 1 < item.size() && item[p + 1] != ' ')) return false;
    description = item.substr(std::min(p + 2, item.size()));
  }
  for (const std::string& name : names) {
    Member m;
    m.name = name;
    m.sometimes = description.rfind("when ", 0) == 0;
    m.reference = reference_in(description);
    m.named_members = !m.reference.empty();
    m.line = line;
    out.push_back(std::move(m));
  }
  return true;
}

struct Bullet {
  int depth = 0;  // two spaces a level
  std::string text;
  int line = 0;
};

// The bullet list from lines[i] on, each bullet with the lines that continue it; i ends past it.
std::vector<Bullet> bullets_at(const Section& s, std::size_t& i, std::vector<std::string>& problems) {
  std::vector<Bullet> out;
  for (; i < s.lines.size(); ++i) {
    const std::string& text = s.lines[i];
    const std::size_t spaces = text.find_first_not_of(' ');
    if (spaces == std::string::npos) break;
    const int line = s.line + 1 + static_cast<int>(i);
    if (text.compare(spaces, 2, "- ") == 0) {
      if (spaces % 2 != 0) problems.push_back(where(line) + ": a bullet indented by an odd number of spaces");
      out.push_back({static_cast<int>(spaces / 2), text.substr(spaces + 2), line});
    } else if (spaces > 0 && !out.empty()) {
      out.back().text += " " + text.substr(spaces);
    } else {
      break;
    }
  }
  return out;
}

// The members of the bullets from b[k] on at `depth`; a deeper bullet lists the members of the
// one member its parent names.
void members_of(const std::vector<Bullet>& b, std::size_t& k, int depth, std::vector<Member>& out,
                std::vector<std::string>& problems) {
  std::size_t last_names = 0;  // how many members the last bullet of this level named
  while (k < b.size() && b[k].depth >= depth) {
    if (b[k].depth > depth) {
      if (last_names != 1)
        problems.push_back(where(b[k].line) + ": nested members belong under a bullet that names one member");
      if (out.empty()) {
        ++k;
        continue;
      }
      Member& parent = out.back();
      if (!parent.reference.empty())
        problems.push_back(where(b[k].line) + ": a member with both its own list and \"as ...\"");
      parent.named_members = true;
      members_of(b, k, depth + 1, parent.members, problems);
      continue;
    }
    const std::size_t before = out.size();
    if (!read_bullet(b[k].text, b[k].line, out))
      problems.push_back(where(b[k].line) + ": a bullet that does not begin with `member` names and a colon");
    last_names = out.size() - before;
    ++k;
  }
}

SectionLists read_lists(const Section& s, std::vector<std::string>& problems) {
  SectionLists lists;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (s.lines[i].rfind("Reply", 0) != 0) continue;
    const int line = s.line + 1 + static_cast<int>(i);
    // The paragraph that the line begins, up to a blank line or a bullet.
    std::string text = s.lines[i];
    while (i + 1 < s.lines.size() && !s.lines[i + 1].empty() && s.lines[i + 1].rfind("- ", 0) != 0)
      text += " " + s.lines[++i];
    if (text.back() == ':') {
      Form form;
      form.line = line;
      std::size_t j = i + 1;
      while (j < s.lines.size() && s.lines[j].empty()) ++j;
      const std::vector<Bullet> bullets = bullets_at(s, j, problems);
      std::size_t k = 0;
      members_of(bullets, k, 0, form.members, problems);
      if (form.members.empty())
        problems.push_back(where(line) + ": \"" + text + "\" is not followed by bullets");
      lists.forms.push_back(std::move(form));
      i = j - 1;
      continue;
    }
    const std::string borrowed = reference_in(text);
    if (borrowed.empty() || borrowed.find(' ', borrowed.find(' ') + 1) != std::string::npos) {
      problems.push_back(where(line) +
                         ": a reply that is neither a member list nor \"as the reply of `...`\"");
      continue;
    }
    lists.borrowed.push_back(borrowed);
  }
  return lists;
}

class ListedReplies {
 public:
  ListedReplies() {
    std::vector<std::string> problems;
    for (const Section& s : api_reference().sections)
      lists_[s.method + " " + s.path] = read_lists(s, problems);
    problems_.insert(problems.begin(), problems.end());
  }
  std::vector<std::string> problems() const { return {problems_.begin(), problems_.end()}; }

  // The forms of the section written "METHOD /path", every "as ..." replaced by what it names.
  std::vector<Form> forms(const std::string& route) {
    std::vector<Form> out = written_forms(route, 0);
    for (Form& f : out) resolve(f.members, 0);
    return out;
  }

 private:
  // The forms as written, those a line "Reply: as the reply of ..." takes from another route first.
  std::vector<Form> written_forms(const std::string& route, int depth) {
    std::vector<Form> out;
    const auto it = lists_.find(route);
    if (it == lists_.end() || depth > kDepth) return out;
    for (const std::string& other : it->second.borrowed)
      for (Form& f : written_forms(other, depth + 1)) out.push_back(std::move(f));
    for (const Form& f : it->second.forms) out.push_back(f);
    return out;
  }

  void resolve(std::vector<Member>& members, int depth) {
    for (Member& m : members) {
      if (!m.reference.empty()) {
        if (depth > kDepth) {
          problems_.insert(where(m.line) + ": \"as ...\" references that lead back to themselves");
          continue;
        }
        take_reference(m);
      }
      resolve(m.members, depth + 1);
    }
  }

  // The members that m's "as ..." names, still as written.
  void take_reference(Member& m, int hops = 0) {
    const std::string reference = std::exchange(m.reference, std::string());
    const std::size_t space = reference.find(' ', reference.find(' ') + 1);
    const std::string route = reference.substr(0, space);
    const std::vector<Form> other = written_forms(route, 0);
    if (other.empty()) {
      problems_.insert(where(m.line) + ": \"as ...\" names " + route + ", which lists no reply");
      return;
    }
    if (space == std::string::npos) {
      m.members = other.front().members;
      return;
    }
    // The member named, a dotted name going down through nested lists ("readiness.security").
    const std::string name = reference.substr(space + 1);
    const std::vector<Member>* level = &other.front().members;
    const Member* found = nullptr;
    for (std::size_t from = 0; level != nullptr && from <= name.size();) {
      const std::size_t dot = std::min(name.find('.', from), name.size());
      found = nullptr;
      for (const Member& o : *level)
        if (o.name == name.substr(from, dot - from) && o.named_members) found = &o;
      level = found != nullptr ? &found->members : nullptr;
      from = dot + 1;
    }
    if (found == nullptr) {
      problems_.insert(where(m.line) + ": " + route + " lists no members of `" + name + "`");
      return;
    }
    m.members = found->members;
    // A member that is itself "as ..." is taken in its turn.
    if (found->reference.empty()) return;
    m.reference = found->reference;
    if (hops < kDepth) return take_reference(m, hops + 1);
    problems_.insert(where(m.line) + ": \"as ...\" references that lead back to themselves");
  }

  static constexpr int kDepth = 8;
  std::map<std::string, SectionLists> lists_;
  std::set<std::string> problems_;
};

// What differs between a value and its listed members, each as "<path>: ..."; nested objects only
// when `deep`.
void compare(const Json& value, const std::vector<Member>& listed, const std::string& path, bool deep,
             std::set<std::string>& out) {
  if (value.is_array()) {
    for (const Json& item : value) compare(item, listed, path + "[]", deep, out);
    return;
  }
  if (value.is_null()) return;
  if (!value.is_object()) {
    out.insert(path + " is listed with members but is " + json::spaced(value));
    return;
  }
  for (const Member& m : listed) {
    if (!value.contains(m.name) && !m.sometimes)
      out.insert(path + "." + m.name + " (" + where(m.line) + ") is missing from the reply");
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Member* m = nullptr;
    for (const Member& l : listed)
      if (l.name == it.key()) m = &l;
    if (m == nullptr)
      out.insert(path + "." + it.key() + " is in the reply but not listed");
    else if (deep && m->named_members)
      compare(it.value(), m->members, path + "." + it.key(), deep, out);
  }
}

struct RecordedReply {
  std::string step;
  std::string method;
  std::string target;
  int status = 0;
  std::string body;
};

// The golden record masks some values with bare placeholders (`"port": <port>`): null in their place.
std::string without_bare_placeholders(const std::string& body) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < body.size()) out += body[++i];
      if (c == '"') in_string = false;
    } else if (c == '<' && body.find('>', i) != std::string::npos) {
      out += "null";
      i = body.find('>', i);
    } else {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

// Every exchange of the record: the step's title, the request line, the status and the body.
std::vector<RecordedReply> recorded_replies() {
  std::vector<RecordedReply> out;
  std::istringstream in(testing::read_data("golden_scenario.txt"));
  RecordedReply* open = nullptr;
  bool body_seen = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### ", 0) == 0) {
      open = &out.emplace_back();
      open->step = line.substr(4);
      body_seen = false;
      continue;
    }
    if (open == nullptr) continue;
    if (open->method.empty() && line.rfind("> ", 0) == 0) {
      const std::size_t space = line.find(' ', 2);
      open->method = line.substr(2, space - 2);
      open->target = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (line.rfind("< HTTP/", 0) == 0 && open->status == 0) {
      open->status = std::atoi(line.substr(line.find(' ', 2) + 1).c_str());
    } else if (open->status != 0 && !body_seen && line.rfind("< {", 0) == 0) {
      open->body = line.substr(2);
      body_seen = true;
    }
  }
  std::erase_if(out, [](const RecordedReply& r) {
    return r.target.rfind("/api/", 0) != 0 || r.status < 200 || r.status > 299 || r.body.empty();
  });
  return out;
}

TEST(ApiReference, RepliesCarryTheMembersTheReferenceLists) {
  ListedReplies listed;
  const std::vector<RecordedReply> replies = recorded_replies();
  ASSERT_FALSE(replies.empty()) << "the golden record holds no JSON replies";
  // One message per route and difference, naming the first step that shows it.
  std::map<std::string, std::map<std::string, std::string>> differences;
  for (const RecordedReply& r : replies) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto table = tables().find(r.method);
    ASSERT_NE(table, tables().end()) << r.step;
    RouteMatch match;
    const Route* route = table->second->find(path, match);
    ASSERT_NE(route, nullptr) << r.step;
    const std::vector<const Section*> sections = sections_of(r.method, *route);
    if (sections.empty()) continue;  // ApiReference.EveryRouteHasASectionWithItsSessionRefusal says so
    const Section& section = *sections.front();
    const std::string heading = section.method + " " + section.path;
    const std::optional<Json> body = json::try_parse(without_bare_placeholders(r.body));
    if (!body || !body->is_object()) {
      differences[heading]["the reply is not a JSON object"] = r.step;
      continue;
    }
    const std::vector<Form> forms = listed.forms(heading);
    if (forms.empty()) {
      differences[heading][where(section.line) + " lists no reply members"] = r.step;
      continue;
    }
    // The form the reply is: the first whose top level it matches, else the closest one.
    const Form* best = nullptr;
    std::set<std::string> best_top;
    for (const Form& f : forms) {
      std::set<std::string> top;
      compare(*body, f.members, "reply", false, top);
      if (best == nullptr || top.size() < best_top.size()) {
        best = &f;
        best_top = std::move(top);
      }
      if (best_top.empty()) break;
    }
    std::set<std::string> all;
    compare(*body, best->members, "reply", true, all);
    for (const std::string& d : all)
      differences[heading].emplace(d + " (the list of " + where(best->line) + ")", r.step);
  }
  for (const std::string& p : listed.problems()) ADD_FAILURE() << p;
  for (const auto& [route, found] : differences) {
    for (const auto& [difference, step] : found)
      ADD_FAILURE() << route << ": " << difference << "\n  first seen in step \"" << step << "\"";
  }
}

}  // namespace
}  // namespace tavek::http
