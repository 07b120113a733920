// The text rules of property files: blanks, quotes, escapes, references and
// splitting (pure functions over strings); line reading and joining.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vx::props {

/// Size of the line buffer: a longer physical line is read as several lines.
inline constexpr size_t kLineBuffer = 1024;

/// Blank characters: space, tab, CR, LF, VT, FF.
bool isBlank(char c);

/// Decodes every escape sequence outside quoted regions.
std::string escapeDecode(const std::string& s);
/// Strips the quotes of a wholly quoted text (decoding escapes inside double
/// quotes); other texts come back as they are.
std::string quoteStrip(const std::string& s);
/// escapeDecode, then quoteStrip: how keys, values and list items are decoded.
std::string decodeAndStrip(const std::string& s);
/// Outside quotes: leading blanks dropped, blank runs made one space, one
/// trailing unescaped blank removed.
std::string normaliseBlanks(const std::string& v);
/// \f \n \r \t \v sequences anywhere, quotes included, become control characters.
std::string replaceControlEscapes(const std::string& v);
/// Drops blanks at both ends.
std::string trimBlanks(const std::string& s);

/// Bytes the references of one load may bring in together. Values may
/// reference earlier values, so each line can double what came before: a
/// few hundred bytes could otherwise ask for gigabytes.
inline constexpr size_t kExpansionBudget = 64u << 10;

/// Thrown when the references of a load would bring in more than the budget.
struct ExpansionBudgetExceeded : std::length_error {
  ExpansionBudgetExceeded() : std::length_error("value references pass the expansion budget") {}
};

/// Substitutes $NAME references (a name of letters, digits and '_', or one
/// digit) outside single quotes with the quote-stripped text lookup gives;
/// an escaped '$' stays. The substituted text is taken from `budget`; it
/// throws ExpansionBudgetExceeded when that would pass the budget.
std::string expandReferences(const std::string& v, const std::function<std::string(const std::string&)>& lookup,
                             size_t& budget);

/// One property line split into its decoded key and its value text (blanks
/// normalised, control escapes replaced, references not yet expanded).
struct PropertyLine {
  std::string key;
  std::string value;
};
/// Splits line at the first unescaped blank, ':' or '='; false when the line
/// defines nothing (blank, or an empty key).
bool splitPropertyLine(const std::string& line, PropertyLine& out);

/// How splitPlainLine judged a line.
enum class PlainLine { Nothing, Split, Special };
/// The fast form of splitPropertyLine followed by reference expansion and
/// decoding, for a line without backslash, quote or '$' (none of those rules
/// then changes anything): key and value are cut out of line in place, both
/// NUL-terminated, and Split returned; Nothing when the line defines nothing.
/// A line holding one of those characters is left untouched (Special).
PlainLine splitPlainLine(char* line, std::string_view& key, std::string_view& value);

/// The items of an inline list: separated by blanks and commas outside
/// quotes, each decoded and quote-stripped.
std::vector<std::string> splitInlineList(const std::string& text);
/// The items of one line of a list file: '#' and '!' lines are comments, a
/// wholly quoted line is unquoted, then blanks and commas separate.
std::vector<std::string> splitListFileLine(const std::string& line);
/// True when the text starts with "file:", backslashes skipped while comparing.
bool namesListFile(const std::string& candidate);

enum class LineRead { Line, End, Error };
/// Reads one line into buf (kLineBuffer bytes), its line feed dropped. With
/// joinLines a line starting with '#' or '!' is a comment (read as empty) and
/// an unescaped backslash at the end joins the next physical line in place
/// of the backslash, as far as the buffer holds.
LineRead readLine(FILE* f, char* buf, bool joinLines);

/// A descriptor read in blocks into a buffer of the caller's (at least
/// kLineBuffer bytes), with no stdio stream: readLine over it gives the same
/// lines, joins and buffer limits as over a stream.
struct BlockReader {
  int fd;
  char* block;
  size_t capacity;
  size_t begin = 0, end = 0;  // the bytes read and not yet taken
  bool atEnd = false;         // a read found the end of the file
  bool failed = false;        // a read failed
};
LineRead readLine(BlockReader& reader, char* buf, bool joinLines);

}  // namespace vx::props
