// The input side shared by the text-language scanners: a buffer refilled
// from a read stream in chunks, characters looked at ahead, and the pieces
// of text every language scans alike (names, numbers, comments, the line
// counter).
#pragma once

#include <cstddef>

#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace Utils {
class String;
}

namespace Zy {

class TextScanner {
public:
  // Where the buffer's memory comes from.
  struct Memory {
    void* (*alloc)(size_t size);
    // A block of size bytes holding the old one's bytes, or null with the
    // old block untouched.
    void* (*grow)(void* block, size_t size);
    void (*free)(void* block);
  };

  static const u32 kBufferSize = 16384;
  static const u32 kReadSize = 8192;

  explicit TextScanner(const Memory& memory);
  // Leaves the buffer alone: scanners are static, and their buffer is
  // freed by releaseBuffer or lives as long as the program.
  ~TextScanner();

  // Reads the stream (not counted) from its beginning, on the kept buffer
  // when there is one; line 1, no failure.
  void restart(Net::ReadStream* stream);
  // Frees the buffer; the next refill makes a new one.
  void releaseBuffer();

  // The character `ahead` places after the next one, or -1 past the input
  // (or once the scanner has failed).
  int peek(u32 ahead);
  int next();
  void skip(u32 n) { m_pos += n; }
  // The next characters (as many as a peek has made sure of).
  char* text() { return m_buffer + m_pos; }

  s32 line() const { return m_line; }
  void newLine() { ++m_line; }

  // No memory for the buffer: the input ends, and the message says why.
  bool outOfMemory() const { return m_outOfMemory != nullptr; }
  const char* outOfMemoryMessage() const { return m_outOfMemory; }
  // A read answered failure and raised an error (a stream that answers
  // failure at its end without raising one has simply ended).
  bool readFailed() const { return m_readFailed; }

  static bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool isDigit(int c) { return c >= '0' && c <= '9'; }
  static bool isNameChar(int c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }

  // The length of the name at the next character (a letter, then letters,
  // digits, underscores and hyphens); 0 when none starts there.
  u32 nameLength();
  // The length of the number at the next character, [+-]?[0-9]*\.?[0-9]+
  // by longest match; 0 when none starts there.
  u32 numberLength();
  // Takes the number of that length: its value as a double narrowed to a
  // float (beyond the float range: an infinity of its sign).
  float takeNumber(u32 n);
  // What starts at the next character once blanks, line feeds (counted),
  // comments and characters that start no token are skipped.
  enum LexemeKind { LEXEME_END, LEXEME_NAME, LEXEME_NUMBER, LEXEME_PUNCTUATION, LEXEME_STRING };
  struct Lexeme {
    LexemeKind kind;
    u32 length;  // of a name or a number, still to be taken
    int token;   // of a punctuation character, already taken
  };
  // Longest match, earlier rule first: comments, names, numbers (a sign
  // directly before digits belongs to the number), the language's
  // punctuation (its token for a character, 0 for none), a string literal
  // (its opening quote taken). A block comment the input ends in is handed
  // to openComment with the line it opened on, and the input ends.
  Lexeme nextLexeme(int (*punctuation)(int c), void (*openComment)(s32 startLine));

private:
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;

  bool makeRoom();
  bool readMore();
  bool skipBlockComment(s32* startLine);

  Memory m_memory;
  Net::ReadStream* m_stream;
  char* m_buffer;
  u32 m_capacity;  // characters, without the end marks
  u32 m_pos;       // the next character
  u32 m_end;       // one past the last character read
  bool m_atEnd;    // the stream has nothing more
  bool m_readFailed;
  const char* m_outOfMemory;
  s32 m_line;
};

// Keywords matched without regard to letter case, looked up by text.
struct ScanKeyword {
  const char* text;
  int token;
};

// The token of the keyword text[0, n) in the table, 0 for none.
int keywordToken(const ScanKeyword* table, u32 count, const char* text, u32 n);

// How a language reads its string literals: its own character reads (which
// report a failed input), what it does with a line feed inside one, and
// whether a backslash escapes a backslash.
struct QuotedText {
  int (*next)();
  int (*peek)(u32 ahead);
  void (*lineFeed)();
  bool escapedBackslash;
};

// A string literal after its opening quote, up to the closing one,
// appended to text: \n, \t and \" (and \\ where escaped) stand for their
// characters, any other backslash for itself; a line feed goes to lineFeed
// and is left out (not counted), and so is a zero byte. False when the
// input ends first; with outOfMemory given, also when text could not take
// a character (*outOfMemory set).
bool scanQuoted(const QuotedText& how, Utils::String* text, bool* outOfMemory = nullptr);

}  // namespace Zy
