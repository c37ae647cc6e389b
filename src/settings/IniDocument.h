#pragma once
// The text of an INI file held as lines, for lookups and for edits that leave every other line
// (comments, unknown keys and sections, blank lines, line ends) exactly as it was.
//
// Format: a line "[name]" opens the section `name`; a line "key=value" defines a key of the
// current section, the value running from the first "=" to the end of the line; a line whose
// first non-blank character is ";" is a comment. Section and key names match without regard to
// letter case, and blanks around names and values are not part of them. Only the first section
// of a name, and the first key of a name within it, count.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

class IniDocument {
 public:
  explicit IniDocument(std::string_view text = {});

  // The value of `key` in `section`, or nullopt when either is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

  // The entries of `section` in file order: "key=value" for each key line and the line itself
  // for any other line that is neither blank nor a comment; nullopt when there is no section.
  std::optional<std::vector<std::string>> SectionEntries(std::string_view section) const;

  // Gives `key` in `section` the value `value`: the key's line is rewritten in place, or a
  // line is added after the section's last entry, or the section is added at the end. The
  // names and value must be writable (see below). Returns whether the text changed.
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  std::string Text() const;

 private:
  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n", or empty for a last line without one
  };
  const std::string& LineEnd() const;
  std::vector<Line> lines_;
};

// Whether a name or value can be written without changing the meaning of other lines: no line
// breaks or NUL bytes, a non-empty name, no "]" in a section name, no "=" in a key name and no
// key name that would read as a section or a comment.
bool IsWritableSectionName(std::string_view name);
bool IsWritableKeyName(std::string_view name);
bool IsWritableValue(std::string_view value);

// `text` without the blanks (space, tab, carriage return, vertical tab, form feed) around it.
std::string_view TrimBlanks(std::string_view text);

}  // namespace tovrel
