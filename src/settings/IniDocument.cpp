/*
 * Splits the text into lines that keep their own line end, so joining them again gives back the
 * same bytes. Nothing is indexed: Locate classifies lines with Parse until the wanted section
 * ends, and Find, SectionEntries and Set work from the line numbers it returns. Set does not check
 * its input, so a caller first asks the IsWritable functions, which refuse text that would parse
 * differently when read back.
 */
#include "settings/IniDocument.h"

#include <cctype>

namespace tovrel {
namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

enum class Kind { kBlank, kComment, kSection, kKey, kOther };

struct ParsedLine {
  Kind kind = Kind::kBlank;
  std::string_view name;       // section or key name; the whole trimmed line for kOther
  std::string_view value;      // kKey only
  std::size_t valueStart = 0;  // kKey only: where the value (after "=" and blanks) begins
};

ParsedLine Parse(std::string_view line) {
  ParsedLine p;
  std::string_view t = TrimBlanks(line);
  if (t.empty()) return p;
  if (t[0] == ';') {
    p.kind = Kind::kComment;
    return p;
  }
  if (t[0] == '[') {
    auto close = t.find(']');
    if (close != std::string_view::npos) {
      p.kind = Kind::kSection;
      p.name = TrimBlanks(t.substr(1, close - 1));
      return p;
    }
  }
  auto eq = line.find('=');
  // A line that starts with "[" but has no "]" stays a plain entry even if it holds "=", so "[a=1"
  // defines no key.
  if (eq == std::string_view::npos || t[0] == '[') {
    p.kind = Kind::kOther;
    p.name = t;
    return p;
  }
  p.kind = Kind::kKey;
  p.name = TrimBlanks(line.substr(0, eq));
  // In "Port = COM1" valueStart is 7, past the blank, so that Set can keep "Port = " as written.
  // With nothing after "=" it is the line's length.
  std::size_t start = line.find_first_not_of(kBlanks, eq + 1);
  p.valueStart = start == std::string_view::npos ? line.size() : start;
  p.value = TrimBlanks(line.substr(eq + 1));
  return p;
}

// Where a section sits in the lines: its header, and the last line that is an entry of it.
struct SectionPlace {
  std::size_t header = 0;
  std::size_t lastEntry = 0;
  std::optional<std::size_t> key;  // the first line of the wanted key, if any
};

bool HasBreakOrNul(std::string_view text) {
  // The length 3 is needed because a plain literal would end at its NUL, and NUL bytes would go
  // unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

IniDocument::IniDocument(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    Line line;
    if (nl == std::string_view::npos) {
      line.text = std::string(text);
      text = {};
    } else {
      std::string_view body = text.substr(0, nl);
      if (!body.empty() && body.back() == '\r') {
        body.remove_suffix(1);
        line.end = "\r\n";
      } else {
        line.end = "\n";
      }
      line.text = std::string(body);
      text.remove_prefix(nl + 1);
    }
    lines_.push_back(std::move(line));
  }
}

namespace {

// lastEntry begins at the header and moves only for keys and other entries, so a new key goes in
// before trailing comments and blank lines. An empty key asks for the section alone. Taking the
// lines as a template parameter avoids naming Line, which is private to IniDocument.
template <typename Lines>
std::optional<SectionPlace> Locate(const Lines& lines, std::string_view section,
                                   std::string_view key) {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  std::optional<SectionPlace> place;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ParsedLine p = Parse(lines[i].text);
    if (p.kind == Kind::kSection) {
      if (place) break;  // the end of the first section of that name
      if (SameName(p.name, section)) place = SectionPlace{i, i, std::nullopt};
      continue;
    }
    if (!place) continue;
    if (p.kind == Kind::kKey || p.kind == Kind::kOther) place->lastEntry = i;
    if (p.kind == Kind::kKey && !place->key && !key.empty() && SameName(p.name, key))
      place->key = i;
  }
  return place;
}

}  // namespace

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
  auto place = Locate(lines_, section, key);
  if (!place || !place->key) return std::nullopt;
  return std::string(Parse(lines_[*place->key].text).value);
}

std::optional<std::vector<std::string>> IniDocument::SectionEntries(
    std::string_view section) const {
  auto place = Locate(lines_, section, {});
  if (!place) return std::nullopt;
  std::vector<std::string> entries;
  for (std::size_t i = place->header + 1; i <= place->lastEntry && place->lastEntry > place->header;
       ++i) {
    ParsedLine p = Parse(lines_[i].text);
    if (p.kind == Kind::kKey)
      entries.push_back(std::string(p.name) + "=" + std::string(p.value));
    else if (p.kind == Kind::kOther)
      entries.emplace_back(p.name);
  }
  return entries;
}

const std::string& IniDocument::LineEnd() const {
  static const std::string kLf = "\n";
  return !lines_.empty() && !lines_.front().end.empty() ? lines_.front().end : kLf;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  section = TrimBlanks(section);
  key = TrimBlanks(key);
  // A copy, because LineEnd can return a reference into lines_, whose storage the insertions below
  // may move.
  const std::string end = LineEnd();
  std::string keyLine = std::string(key) + "=" + std::string(value);
  auto place = Locate(lines_, section, key);
  if (place && place->key) {
    Line& line = lines_[*place->key];
    std::string replaced = line.text.substr(0, Parse(line.text).valueStart) + std::string(value);
    if (replaced == line.text) return false;
    line.text = std::move(replaced);
    return true;
  }
  if (place) {
    std::size_t after = place->lastEntry;
    // A last line without a line end needs one now, or the new key would join it, as in "a=1b=2".
    if (lines_[after].end.empty()) lines_[after].end = end;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after + 1), Line{keyLine, end});
    return true;
  }
  // Setting y to 2 in a new section B after a last line "x=1" without a line end first ends that
  // line, then adds a blank line, "[B]" and "y=2". An empty document gets no blank line.
  if (!lines_.empty()) {
    if (lines_.back().end.empty()) lines_.back().end = end;
    if (!TrimBlanks(lines_.back().text).empty()) lines_.push_back(Line{"", end});
  }
  lines_.push_back(Line{"[" + std::string(section) + "]", end});
  lines_.push_back(Line{keyLine, end});
  return true;
}

std::string IniDocument::Text() const {
  std::string text;
  for (const Line& line : lines_) {
    text += line.text;
    text += line.end;
  }
  return text;
}

// Trims first, as Set does, so a name of blanks counts as empty. A "]" would end the header early:
// "[a]b]" reads back as section "a".
bool IsWritableSectionName(std::string_view name) {
  name = TrimBlanks(name);
  return !name.empty() && !HasBreakOrNul(name) && name.find(']') == std::string_view::npos;
}

bool IsWritableKeyName(std::string_view name) {
  name = TrimBlanks(name);
  return !name.empty() && !HasBreakOrNul(name) && name.find('=') == std::string_view::npos &&
         name[0] != '[' && name[0] != ';';
}

// A value may be empty or hold "=", because Parse splits the line at the first one.
bool IsWritableValue(std::string_view value) { return !HasBreakOrNul(value); }

}  // namespace tovrel
