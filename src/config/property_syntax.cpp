// The text rules of property files: blanks, quotes, escapes, variable
// references, line joining and splitting.
#include "config/property_syntax.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace vx::props {

namespace {

// Character classes, looked up once per character on the hot paths.
enum : unsigned char { kBlank = 1, kKeySeparator = 2 };
// Each byte indexes a bit set built at compile time, so each character test is one load and a
// mask.
constexpr std::array<unsigned char, 256> kClasses = [] {
  std::array<unsigned char, 256> classes{};
  // White space is both blank and key separator, so a key ends at its first unescaped blank as
  // well as at ':' or '='.
  for (unsigned char c : {' ', '\t', '\r', '\n', '\v', '\f'}) classes[c] = kBlank | kKeySeparator;
  classes[':'] = classes['='] = kKeySeparator;
  return classes;
}();
// The cast keeps bytes above 127 from indexing with a negative value.
inline bool hasClass(char c, unsigned char cls) { return kClasses[static_cast<unsigned char>(c)] & cls; }

bool isKeySeparator(char c) { return hasClass(c, kKeySeparator); }
bool isListSeparator(char c) { return isBlank(c) || c == ','; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }
// Only called after isUpperHex succeeds, so c is 0-9 or A-F; 'C' gives 12.
int hexValue(char c) { return isDigit(c) ? c - '0' : c - 'A' + 10; }

// True when an odd number of backslashes stands right before position i.
bool isEscapedAt(const std::string& s, size_t i) {
  // Counting back stops at the start of the string; with two backslashes before i, n is 2, even,
  // so position i is not escaped.
  size_t n = 0;
  while (n < i && s[i - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// Quoted regions, tracked left to right over unescaped quote characters.
struct QuoteState {
  bool dq = false, sq = false;
  bool inside() const { return dq || sq; }
  void feed(char c) {
    // A double quote inside single quotes, or a single quote inside double quotes, is literal and
    // changes neither state.
    if (c == '"' && !sq) dq = !dq;
    else if (c == '\'' && !dq) sq = !sq;
  }
};

// Decodes the escape sequence starting at s[i] == '\\' (i + 1 < size) into out
// and returns the index after it.
size_t decodeEscapeAt(const std::string& s, size_t i, std::string& out) {
  char c = s[i + 1];
  switch (c) {
    case 'f': out += '\f'; return i + 2;
    case 'n': out += '\n'; return i + 2;
    case 'r': out += '\r'; return i + 2;
    case 't': out += '\t'; return i + 2;
    case 'v': out += '\v'; return i + 2;
    case 'x':
      // Both hex digits must be present and uppercase; "\x41" yields 4 * 16 + 1 = 65. Otherwise
      // only the 'x' is emitted and the following characters stay plain text.
      if (i + 3 < s.size() && isUpperHex(s[i + 2]) && isUpperHex(s[i + 3])) {
        out += static_cast<char>(hexValue(s[i + 2]) * 16 + hexValue(s[i + 3]));
        return i + 4;
      }
      out += 'x';
      return i + 2;
    // Any other escaped character stands for itself, so "\=" gives '=' and a doubled backslash
    // gives one backslash.
    default: out += c; return i + 2;
  }
}

// Decodes every escape sequence (the inside of a double-quoted text).
std::string decodeAllEscapes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A backslash as the last character has nothing to escape and is copied as is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      i = decodeEscapeAt(s, i, out);
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The index of the first unescaped key separator at or after i (or the end).
size_t keyEnd(const std::string& line, size_t i) {
  while (i < line.size()) {
    if (line[i] == '\\') {
      // Skipping two characters keeps an escaped separator inside the key; a backslash at the end
      // steps past it, which the return clamps.
      i += 2;
      continue;
    }
    if (isKeySeparator(line[i])) break;
    ++i;
  }
  // For "k\" (size 2) i reaches 3 and is clamped to 2, so the key keeps its lone backslash.
  return i > line.size() ? line.size() : i;
}

// A line that ends with a backslash that is not itself escaped continues.
bool continues(const char* buf, size_t len) {
  if (len == 0 || buf[len - 1] != '\\') return false;
  // Counts the backslash run ending the buffer: a run of one or three continues the line, while a
  // run of two is an escaped backslash and does not.
  size_t run = 0;
  while (run < len && buf[len - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

}  // namespace

bool isBlank(char c) { return hasClass(c, kBlank); }

std::string escapeDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  QuoteState q;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // At the last character a backslash has no partner and falls through to be copied.
    if (c == '\\' && i + 1 < s.size()) {
      if (!q.inside()) {
        i = decodeEscapeAt(s, i, out);
      } else {
        // Inside quotes the pair is kept raw: quoteStrip decodes it later for double quotes, and
        // it stays literal in single quotes.
        out.append(s, i, 2);
        i += 2;
      }
      continue;
    }
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  return out;
}

std::string quoteStrip(const std::string& s) {
  if (s.size() < 2 || (s[0] != '"' && s[0] != '\'')) return s;
  char quote = s[0];
  size_t close = std::string::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // An escaped character is skipped so an escaped quote does not close the text.
      ++i;
      continue;
    }
    if (s[i] == quote) {
      close = i;
      break;
    }
  }
  // Only when the first closing quote is the last character is the text wholly quoted; "'a' b" or
  // an unclosed "'a" comes back unchanged.
  if (close != s.size() - 1) return s;
  std::string inner = s.substr(1, s.size() - 2);
  return quote == '"' ? decodeAllEscapes(inner) : inner;
}

std::string decodeAndStrip(const std::string& s) { return quoteStrip(escapeDecode(s)); }

std::string normaliseBlanks(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  QuoteState q;
  bool pendingSpace = false;
  size_t i = 0;
  auto flush = [&] {
    if (pendingSpace) out += ' ';
    pendingSpace = false;
  };
  while (i < v.size()) {
    char c = v[i];
    // Escape pairs are copied whole, so an escaped blank is kept and never folded; any pending
    // space is written before it.
    if (c == '\\' && i + 1 < v.size()) {
      flush();
      out.append(v, i, 2);
      i += 2;
      continue;
    }
    if (!q.inside() && isBlank(c)) {
      // Blanks before any output are dropped outright, which removes leading blanks.
      if (!out.empty()) pendingSpace = true;
      ++i;
      continue;
    }
    flush();
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  // A pending run at the end is the trailing blank; inside an open quote the
  // last blank is still the trailing one.
  if (!out.empty() && isBlank(out.back()) && !isEscapedAt(out, out.size() - 1)) out.pop_back();
  return out;
}

std::string replaceControlEscapes(const std::string& v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      switch (v[i + 1]) {
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        // Other pairs, such as "\=", are kept whole so later decoding still sees them as escapes.
        default: out.append(v, i, 2); break;
      }
      i += 2;
      continue;
    }
    out += v[i++];
  }
  return out;
}

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string expandReferences(const std::string& v, const std::function<std::string(const std::string&)>& lookup,
                             size_t& budget) {
  std::string out;
  out.reserve(v.size());
  QuoteState q;
  size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    // An escaped '$' is copied with its backslash, so it is never read as a reference.
    if (c == '\\' && i + 1 < v.size()) {
      out.append(v, i, 2);
      i += 2;
      continue;
    }
    // References inside double quotes are expanded; only single quotes protect them.
    if (c == '$' && !q.sq) {
      size_t j = i + 1;
      // A digit after '$' forms a one-character name: "$2x" looks up "2" and leaves "x" as text.
      if (j < v.size() && isDigit(v[j])) {
        ++j;
      } else {
        while (j < v.size() && isNameChar(v[j])) ++j;
      }
      std::string name = v.substr(i + 1, j - i - 1);
      // A '$' with no name after it is dropped without calling lookup.
      if (!name.empty()) {
        std::string text = quoteStrip(lookup(name));
        // Checking before subtracting keeps budget from wrapping; text exactly as long as the
        // remaining budget is allowed and leaves zero. The budget is passed by reference, so
        // several calls can draw on one budget.
        if (text.size() > budget) throw ExpansionBudgetExceeded();
        budget -= text.size();
        out += text;
      }
      i = j;
      continue;
    }
    if (c != '\\') q.feed(c);
    out += c;
    ++i;
  }
  return out;
}

bool splitPropertyLine(const std::string& line, PropertyLine& out) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return false;
  size_t j = keyEnd(line, i);
  // The key is decoded and unquoted, so "a\=b" becomes "a=b" and a quoted empty key becomes empty
  // and defines nothing.
  out.key = decodeAndStrip(line.substr(i, j - i));
  if (out.key.empty()) return false;
  size_t valueStart = line.size();
  if (j < line.size()) {
    char sep = line[j];
    valueStart = j + 1;
    // One blank or ':' directly followed by '=' forms a single separator: "key =v" and "key:=v"
    // give "v", while "key  = v" stops at the second blank and gives "= v" once leading blanks are
    // dropped.
    if ((isBlank(sep) || sep == ':') && valueStart < line.size() && line[valueStart] == '=') ++valueStart;
  }
  // Blanks are folded before control escapes are replaced, so a written "\t" survives as a tab
  // instead of being folded into a space.
  out.value = replaceControlEscapes(normaliseBlanks(line.substr(valueStart)));
  return true;
}

std::vector<std::string> splitInlineList(const std::string& text) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isListSeparator(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    QuoteState q;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        i += 2;
        continue;
      }
      // A blank or comma inside quotes belongs to the item.
      if (!q.inside() && isListSeparator(c)) break;
      if (c != '\\') q.feed(c);
      ++i;
    }
    // An escape at the very end can take i one past the end; this clamps it before the item is
    // cut.
    if (i > text.size()) i = text.size();
    items.push_back(decodeAndStrip(text.substr(start, i - start)));
  }
  return items;
}

std::vector<std::string> splitListFileLine(const std::string& text) {
  std::vector<std::string> items;
  std::string line = trimBlanks(text);
  if (line.empty() || line[0] == '#' || line[0] == '!') return items;
  // Unquoting comes before splitting, so "\"d e\"" still yields two items.
  line = quoteStrip(line);
  size_t start = 0;
  // k == size acts as a final separator so the last item is taken; empty runs, as in "a,,b", are
  // skipped by k > start.
  for (size_t k = 0; k <= line.size(); ++k) {
    if (k == line.size() || line[k] == ',' || isBlank(line[k])) {
      if (k > start) items.push_back(line.substr(start, k - start));
      start = k + 1;
    }
  }
  return items;
}

bool namesListFile(const std::string& candidate) {
  static const char kPrefix[] = "file:";
  size_t matched = 0;
  for (char c : candidate) {
    if (c == '\\') continue;
    if (c != kPrefix[matched]) return false;
    // sizeof kPrefix - 1 counts the five characters without the NUL; a shorter candidate falls out
    // of the loop as false.
    if (++matched == sizeof kPrefix - 1) return true;
  }
  return false;
}

namespace {

// The sources readLine works over: each reads as fgets does, up to n - 1
// bytes through the first line feed, and keeps end-of-file and error flags.
struct StreamSource {
  FILE* f;
  bool gets(char* buf, size_t n) { return fgets(buf, static_cast<int>(n), f) != nullptr; }
  bool atEnd() const { return feof(f) != 0; }
  bool failed() const { return ferror(f) != 0; }
};

struct BlockSource {
  BlockReader& r;

  bool gets(char* buf, size_t n) {
    // Like fgets, at most n - 1 bytes are taken so the NUL fits.
    size_t room = n - 1;
    for (;;) {
      const char* from = r.block + r.begin;
      size_t avail = r.end - r.begin;
      size_t take = avail < room ? avail : room;
      if (const void* lf = memchr(from, '\n', take)) {
        take = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
      } else if (take < room && !r.atEnd) {
        if (!refill()) return false;
        continue;
      }
      // Nothing buffered and the file at end: the answer fgets gives at end of file.
      if (take == 0) return false;
      // Any NUL bytes are copied as fgets copies them, so strlen in readLineFrom cuts the line at
      // the same place.
      memcpy(buf, from, take);
      buf[take] = '\0';
      r.begin += take;
      return true;
    }
  }

  // Moves what is left to the front and reads behind it. A failed read
  // fails the line being read, as it fails a stream read.
  bool refill() {
    // Refill is only reached with fewer than n - 1 bytes buffered, and capacity is at least
    // kLineBuffer, so space remains behind them for the read.
    memmove(r.block, r.block + r.begin, r.end - r.begin);
    r.end -= r.begin;
    r.begin = 0;
    ssize_t n;
    do {
      n = read(r.fd, r.block + r.end, r.capacity - r.end);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      r.failed = true;
      // Buffered bytes are discarded on failure, so later calls find nothing left.
      r.begin = r.end = 0;
      return false;
    }
    // A zero read marks the end; the next gets then returns the remaining bytes without a line
    // feed.
    if (n == 0) r.atEnd = true;
    r.end += static_cast<size_t>(n);
    return true;
  }

  bool atEnd() const { return r.atEnd; }
  bool failed() const { return r.failed; }
};

template <typename Source>
LineRead readLineFrom(Source src, char* buf, bool joinLines) {
  if (!src.gets(buf, kLineBuffer)) return src.failed() ? LineRead::Error : LineRead::End;
  size_t len = strlen(buf);
  if (len && buf[len - 1] == '\n') buf[--len] = '\0';
  if (!joinLines) return LineRead::Line;
  // A comment is emptied before any join, so a backslash ending it does not swallow the next line.
  if (buf[0] == '#' || buf[0] == '!') {
    buf[0] = '\0';
    return LineRead::Line;
  }
  while (continues(buf, len) && !src.atEnd() && len < kLineBuffer - 1) {
    // The backslash becomes a space and the next line is appended after it: "a \" then "  b" gives
    // "a    b".
    buf[len - 1] = ' ';
    if (!src.gets(buf + len, kLineBuffer - len)) {
      if (src.failed()) return LineRead::Error;
      break;
    }
    size_t newLen = len + strlen(buf + len);
    // newLen > len guards against a segment strlen sees as empty, which would otherwise test the
    // space that replaced the backslash.
    bool wholeLine = newLen > len && buf[newLen - 1] == '\n';
    if (wholeLine) buf[--newLen] = '\0';
    len = newLen;
    if (!wholeLine && len >= kLineBuffer - 1) break;  // buffer full: the rest is a line of its own
  }
  return LineRead::Line;
}

}  // namespace

LineRead readLine(FILE* f, char* buf, bool joinLines) { return readLineFrom(StreamSource{f}, buf, joinLines); }

LineRead readLine(BlockReader& reader, char* buf, bool joinLines) {
  return readLineFrom(BlockSource{reader}, buf, joinLines);
}

PlainLine splitPlainLine(char* line, std::string_view& key, std::string_view& value) {
  // strcspn stops at the first backslash, double quote, single quote or '$'; stopping before the
  // NUL means the line needs the general rules.
  size_t len = strcspn(line, "\\\"'$");
  if (line[len]) return PlainLine::Special;
  size_t i = 0;
  while (i < len && hasClass(line[i], kBlank)) ++i;
  size_t j = i;
  while (j < len && !isKeySeparator(line[j])) ++j;
  if (j == i) return PlainLine::Nothing;
  size_t valueStart = len;
  if (j < len) {
    char sep = line[j];
    valueStart = j + 1;
    // The same separator rule as splitPropertyLine, so "k :v" and "k : v" agree with it.
    if ((hasClass(sep, kBlank) || sep == ':') && valueStart < len && line[valueStart] == '=') ++valueStart;
  }
  // Blank runs become one space, leading and trailing ones go: written in
  // place, since the text never grows.
  size_t w = valueStart;
  bool pendingSpace = false;
  for (size_t r = valueStart; r < len; ++r) {
    char c = line[r];
    if (hasClass(c, kBlank)) {
      // A space is pending only once a value character was written, so leading blanks vanish; a
      // run at the end is never flushed, so trailing blanks vanish too.
      pendingSpace = w > valueStart;
      continue;
    }
    if (pendingSpace) line[w++] = ' ';
    pendingSpace = false;
    line[w++] = c;
  }
  line[w] = '\0';
  // The separator lies before valueStart, so this NUL never touches the value; with no separator j
  // equals len and the existing NUL is rewritten.
  line[j] = '\0';
  key = std::string_view(line + i, j - i);
  value = std::string_view(line + valueStart, w - valueStart);
  return PlainLine::Split;
}

}  // namespace vx::props
