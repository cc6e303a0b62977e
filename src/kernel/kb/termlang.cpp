// The term language. The scanner hands out one token per call; the parser
// is an operator-precedence shift-reduce parser over an explicit stack, so
// deep nesting costs stack entries rather than native stack frames.
#include "kernel/kb/termlang.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "kernel/kb/kbterm.h"

namespace TermLang {

namespace {

// Turns the text of a term into a block of 16-bit words and hands it to the term as its code. The
// parser pulls tokens from the scanner, keeps pending operands and operators on its stack, and
// builds larger blocks from smaller ones as precedence allows. On the way the actions add
// constants, fields and methods to the current class, whose numbers go into the blocks. The
// current class and the no-memory flag are shared by these steps, and compile sets both before
// parsing and restores them afterwards.
ZytKBTerm* s_currentClass = nullptr;
// Set when a step of the compile found no memory: the compile answers so.
bool s_noMemory = false;

// The false it answers also serves functions that return u16, where it becomes 0, the number that
// means no entry.
bool noMemory() {
  s_noMemory = true;
  return false;
}

// Copies n bytes and ends them with a zero; the caller frees the result with delete[].
char* copyText(const char* p, u32 n) {
  char* out = new (std::nothrow) char[n + 1];
  if (!out) {
    noMemory();
    return nullptr;
  }
  memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
// The dot counts as a word character, so "a.b" is a single name and "1.5" a single number.
bool isWordChar(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.';
}

// Ties a spelling to its token class, which sets the precedence, and to the method that the code
// calls. Spellings may share a method ("or" and "|"), and methods may share a class ("*" and "/").
struct OperatorEntry {
  const char* text;
  Token token;
  const char* method;
};

const OperatorEntry kOperators[] = {
    {"->", TOK_IMPLIES, "->"}, {"=", TOK_EQUALS, "="}, {"|", TOK_OR, "|"},   {"or", TOK_OR, "|"},
    {"&", TOK_AND, "&"},       {"and", TOK_AND, "&"},  {"+", TOK_PLUS, "+"}, {"*", TOK_MUL, "*"},
    {"/", TOK_MUL, "/"},       {"^", TOK_POWER, "^"},  {"~", TOK_NOT, "~"},  {"not", TOK_NOT, "~"},
};

// A numeric word may carry an exponent sign: "1.5e-3" stays one number.
bool takesExponentSign(const char* word, u32 length, int next) {
  // The word ends just before the sign, so "1.5e" passes when a digit follows the sign, while "12"
  // in "12-3" fails and the minus stays an operator.
  if (length < 2 || (word[length - 1] != 'e' && word[length - 1] != 'E') || !isDigit(next))
    return false;
  u32 dots = 0, digits = 0;
  // Checks what precedes the final e: digits and at most one dot. A second e, as in "1e5e-3",
  // refuses the sign.
  for (u32 i = 0; i + 1 < length; ++i) {
    if (word[i] == '.')
      ++dots;
    else if (isDigit(word[i]))
      ++digits;
    else
      return false;
  }
  return dots <= 1 && digits > 0;
}

// Takes ownership of the text: it is either freed here or passed on in the token.
TokenValue classify(char* text, bool quoted, bool word) {
  TokenValue v = {TOK_ERROR, 0, nullptr, 0, 0.0};
  if (!text) return v;  // its copy had no memory
  // Operators are tried before names, so "or", "and" and "not" can't name a field or method.
  // Quoted text still has its opening quote and so matches none of them.
  for (const OperatorEntry& entry : kOperators) {
    if (strcmp(entry.text, text) == 0) {
      delete[] text;
      const u32 n = (u32)strlen(entry.method);
      v.text = copyText(entry.method, n);
      if (v.text) v.token = entry.token;
      return v;
    }
  }
  // Minus is missing from the operator table because it can be prefix or infix; it goes out as a
  // character and the parser decides by position.
  if (!quoted && !word) {
    v.character = text[0];
    delete[] text;
    v.token = (v.character == '(' || v.character == ')' || v.character == ',' || v.character == '-')
                  ? TOK_CHAR
                  : TOK_ERROR;
    return v;
  }
  if (quoted) {
    v.token = TOK_STRING;
    v.text = text;
    return v;
  }
  if (isDigit(text[0]) || (text[0] == '.' && isDigit(text[1]))) {
    char* end = nullptr;
    const double number = strtod(text, &end);
    bool exponent = false;
    // Only the part strtod consumed is searched, so "2e5" is a float without a dot, while the e in
    // "12e" doesn't count.
    for (const char* p = text; p < end; ++p) exponent = exponent || *p == 'e' || *p == 'E';
    if (strchr(text, '.') || exponent) {
      v.token = TOK_FLOAT;
      v.number = number;
    } else {
      u32 value = 0;
      // Accumulates in unsigned arithmetic, so a number too large wraps modulo 2^32: 4294967295
      // comes out as -1.
      for (const char* p = text; isDigit(*p); ++p) value = value * 10u + (u32)(*p - '0');
      v.token = TOK_INTEGER;
      v.integer = (s32)value;
    }
    delete[] text;
    return v;
  }
  v.token = TOK_IDENTIFIER;
  v.text = text;
  return v;
}

}  // namespace

// Doesn't move past the terminating zero, so reading at the end keeps answering 0. Callers
// therefore must not unget after a 0, as that would step back over a real character.
int Scanner::get() {
  const unsigned char c = (unsigned char)m_text[m_index];
  if (c) ++m_index;
  return c;
}

TokenValue Scanner::next() {
  TokenValue v = {TOK_END, 0, nullptr, 0, 0.0};
  if (!m_text) return v;
  int c = get();
  while (isSpace(c)) c = get();
  if (c == 0) return v;
  const u32 start = m_index - 1;
  if (c == '"') {
    // The token keeps its quotes, and a backslash has no special meaning. An unclosed string runs
    // to the end of the text.
    do c = get();
    while (c != 0 && c != '"');
    return classify(copyText(m_text + start, m_index - start), true, false);
  }
  if (isWordChar(c)) {
    const bool numeric = isDigit(c) || (c == '.' && isDigit((unsigned char)m_text[m_index]));
    for (;;) {
      c = get();
      if (c == 0) break;
      if (isWordChar(c)) continue;
      // The sign has already been read, so the word's length is m_index - 1 - start and
      // m_text[m_index] is the character after the sign.
      if (numeric && (c == '+' || c == '-') &&
          takesExponentSign(m_text + start, m_index - 1 - start, (unsigned char)m_text[m_index]))
        continue;
      unget();
      break;
    }
    return classify(copyText(m_text + start, m_index - start), false, true);
  }
  if (c == '-') {
    const int n = get();
    if (n == '>') return classify(copyText("->", 2), false, false);
    if (n != 0) unget();
  }
  return classify(copyText(m_text + start, 1), false, false);
}

// ---- actions ---------------------------------------------------------------

void setCurrentClass(ZytKBTerm* term) { s_currentClass = term; }
ZytKBTerm* currentClass() { return s_currentClass; }

namespace {

// A minimal class file whose one pool entry is the given constant: the
// store makes pool records only from bytes.
u16 poolConstant(u8 tag, u32 bits) {
  ZytKBTerm* term = s_currentClass;
  if (!term) return 0;
  JavaClass scratch(static_cast<const OID*>(nullptr));
  String bytes;
  jcfAppendU32(bytes, 0xCAFEBABE);
  jcfAppendU16(bytes, 3);
  jcfAppendU16(bytes, 45);
  // The class file format counts one more than the entries present, so 2 announces a single entry.
  jcfAppendU16(bytes, 2);
  jcfAppendU8(bytes, tag);
  jcfAppendU32(bytes, bits);
  for (int i = 0; i < 7; ++i) jcfAppendU16(bytes, 0);
  // The bytes are well formed: a step that fails had no memory.
  if (bytes.length() != 29 || ZY_FAILED(scratch.setBytes(bytes.cStr(), bytes.length()))) return noMemory();
  JCFPtr<CONSTANT_info> entry(tag == JCF_INTEGER
                                  ? static_cast<CONSTANT_info*>(new (std::nothrow) CONSTANT_Integer_info(&scratch))
                                  : static_cast<CONSTANT_info*>(new (std::nothrow) CONSTANT_Float_info(&scratch)));
  // The entry's tag lies at offset 10, after the magic number, two version words and the pool
  // count.
  if (entry.isNull() || entry->parse(10) == 0) return noMemory();
  // The entry was made against scratch, which is destroyed on return, so it must be given to the
  // term first.
  entry->setOwner(term);
  const u16 index = term->internConstant(entry);
  if (!index) return noMemory();
  if (!term->holdConstant(entry.get())) return noMemory();
  return index;
}

// Fields and methods share this path and both get descriptor "I". Answers the list index plus one,
// which leaves 0 free to mean none.
u16 memberNumber(const char* name, bool method) {
  ZytKBTerm* term = s_currentClass;
  if (!term || !name) return 0;
  FieldInfo* member = new (std::nothrow) FieldInfo(term);
  if (!member) return noMemory();
  member->setFlags(0);
  member->setName(name);
  member->setDescriptor("I");
  // The setters' results aren't used, so a failed copy is found by reading the name and descriptor
  // back.
  if (!member->name() || strcmp(member->name(), name) != 0 || member->descriptor().length() != 1) {
    delete member;
    return noMemory();
  }
  const u32 index = method ? term->addMethod(member) : term->addField(member);
  // A new member that did not go into the list had no memory.
  const FieldInfo* listed = method ? term->method(index) : term->field(index);
  // The term may answer an existing member of the same name, so the comparison is by name and not
  // by pointer.
  if (!listed || !listed->name() || strcmp(listed->name(), name) != 0) return noMemory();
  return (u16)(index + 1);
}

}  // namespace

u16 integerConstant(s32 value) { return poolConstant(JCF_INTEGER, (u32)value); }

u16 floatConstant(float value) {
  u32 bits;
  // Copies the bit pattern unchanged instead of converting the value: 1.0f is stored as
  // 0x3F800000.
  memcpy(&bits, &value, 4);
  return poolConstant(JCF_FLOAT, bits);
}

u16 textConstant(const char* text) {
  ZytKBTerm* term = s_currentClass;
  if (!term) return 0;
  const String value(text ? text : "");
  if (value.length() != (text ? strlen(text) : 0)) return noMemory();
  JCFPtr<CONSTANT_info> entry(new (std::nothrow) CONSTANT_Utf8_info(term, value));
  if (entry.isNull()) return noMemory();
  const u16 index = term->internConstant(entry);
  if (!index) return noMemory();
  if (!term->holdConstant(entry.get())) return noMemory();
  return index;
}

u16 fieldNumber(const char* name) { return memberNumber(name, false); }
u16 methodNumber(const char* name) { return memberNumber(name, true); }

// ---- parser ----------------------------------------------------------------

namespace {

typedef Utils::Vector<u16> Block;

enum EntryKind { E_EXPR, E_INFIX, E_PREFIX, E_PAREN, E_CALL };

// Owns text and block, but has no destructor: popping frees nothing, so they must be taken out
// first.
struct Entry {
  EntryKind kind;
  int precedence;   // E_INFIX
  bool comma;       // E_CALL: the leading comma of an empty argument list
  char* text;       // method text or call name
  Block* block;     // E_EXPR: the expression; E_CALL: the arguments
};

Block* newBlock(const u16* words, u32 n) {
  Block* block = new (std::nothrow) Block();
  if (block && !block->appendRange(words, n)) {
    delete block;
    block = nullptr;
  }
  if (!block) noMemory();
  return block;
}

// Adds a child to a call or argument block whose count sits at countAt:
// its offset goes after the existing offsets, its words at the end.
void addChild(Block* block, u32 countAt, Block* child) {
  const u16 n = (*block)[countAt];
  const u16 offset = (u16)(block->count() - countAt - 1 - n);
  // Reserving for the offset and the child together means the block is never left with a count
  // that disagrees with its contents.
  if (!block->reserve(block->count() + 1 + (child ? child->count() : 0))) {
    noMemory();
    delete child;
    return;
  }
  (void)block->insertAt(offset, countAt + 1 + n);  // room reserved above
  (*block)[countAt] = (u16)(n + 1);
  if (child) (void)block->appendRange(child->data(), child->count());
  delete child;
}

// Consumes both operands but only borrows the method text. A null b makes a call with one child,
// as prefix operators need.
Block* callBlock(const char* method, Block* a, Block* b) {
  const u16 head[4] = {KBTERM_CALL, methodNumber(method), 0, 0};
  Block* block = newBlock(head, 4);
  if (!block) {
    delete a;
    delete b;
    return nullptr;
  }
  addChild(block, 3, a);
  if (b) addChild(block, 3, b);
  return block;
}

// Higher binds tighter. 0 means the token is no infix operator, which is why "a ~ b" is a syntax
// error.
int precedenceOf(Token token) {
  switch (token) {
    case TOK_IMPLIES: return 1;
    case TOK_EQUALS: return 2;
    case TOK_OR: return 3;
    case TOK_AND: return 4;
    case TOK_PLUS: return 5;
    case TOK_MUL: return 6;
    case TOK_POWER: return 7;
    default: return 0;
  }
}

class Parser {
public:
  explicit Parser(const char* text) : m_scanner(text), m_overflow(false) {}
  ~Parser() {
    for (u32 i = 0; i < m_stack.count(); ++i) {
      delete[] m_stack[i].text;
      delete m_stack[i].block;
    }
  }

  int run();

private:
  // Takes ownership of text and block on failure too, so callers never free them after a false.
  bool push(EntryKind kind, char* text, Block* block, int precedence = 0) {
    // An expression or call without its block, an operator without its
    // method text: their making had no memory.
    const bool whole = kind == E_EXPR || kind == E_CALL ? block != nullptr : kind == E_PAREN || text != nullptr;
    if (!whole) {
      delete[] text;
      delete block;
      return noMemory();
    }
    if (m_stack.count() >= kMaxStack) {
      m_overflow = true;
      delete[] text;
      delete block;
      return false;
    }
    const Entry e = {kind, precedence, false, text, block};
    if (m_stack.append(e) < 0) {
      delete[] text;
      delete block;
      return noMemory();
    }
    return true;
  }
  // The reference is good only until the stack next changes.
  Entry& top(u32 down = 0) { return m_stack[m_stack.count() - 1 - down]; }
  bool topIs(EntryKind kind, u32 down = 0) const {
    return m_stack.count() > down && m_stack[m_stack.count() - 1 - down].kind == kind;
  }
  void pop() { m_stack.removeAt(m_stack.count() - 1); }
  bool pushOperand(Block* block);
  void reduceInfix(int precedence);
  bool completeCall(Block* lastArgument);
  // Lack of memory is reported first, since a step skipped for it can make the stack look like a
  // syntax error.
  int fail() {
    return s_noMemory ? COMPILE_OUT_OF_MEMORY : m_overflow ? COMPILE_STACK_OVERFLOW : COMPILE_SYNTAX_ERROR;
  }

  Scanner m_scanner;
  Utils::Vector<Entry> m_stack;
  bool m_overflow;
};

bool Parser::pushOperand(Block* block) {
  // Waiting prefixes are applied as soon as their operand is complete, innermost first, so they
  // bind tighter than any infix operator: "-a^b" is (-a)^b and "~-x" is ~(-x).
  while (topIs(E_PREFIX)) {
    char* method = top().text;
    top().text = nullptr;
    pop();
    block = callBlock(method, block, nullptr);
    delete[] method;
  }
  return push(E_EXPR, nullptr, block);
}

// Left associative: equal precedence reduces before the new operator.
void Parser::reduceInfix(int precedence) {
  // In a + b * c, the * (6) leaves the waiting + (5) alone, so b * c is built first. In a - b - c,
  // the second minus finds an equal 5 and reduces a - b. "^" groups to the left as well.
  while (topIs(E_EXPR) && topIs(E_INFIX, 1) && topIs(E_EXPR, 2) && top(1).precedence >= precedence) {
    Block* right = top().block;
    char* method = top(1).text;
    Block* left = top(2).block;
    top().block = nullptr;
    top(1).text = nullptr;
    top(2).block = nullptr;
    pop();
    pop();
    pop();
    Block* block = callBlock(method, left, right);
    delete[] method;
    // The result can go unchecked: three entries were just removed, so the limit can't be hit, and
    // a failure for memory stays in s_noMemory.
    push(E_EXPR, nullptr, block);
  }
}

// Expects the call entry on top of the stack; a null argument closes an empty list.
bool Parser::completeCall(Block* lastArgument) {
  Entry& call = top();
  if (lastArgument) addChild(call.block, 0, lastArgument);
  // Name and arguments are taken out before the pop, after which the reference no longer refers to
  // this entry.
  char* name = call.text;
  Block* arguments = call.block;
  call.text = nullptr;
  call.block = nullptr;
  pop();
  // The argument block already starts with its count and offsets, so appending it after these
  // three words gives the same layout as callBlock.
  const u16 head[3] = {KBTERM_CALL, methodNumber(name), 0};
  Block* block = newBlock(head, 3);
  if (block && arguments && !block->appendRange(arguments->data(), arguments->count())) {
    delete block;
    block = nullptr;
    noMemory();
  }
  delete arguments;
  delete[] name;
  // A finished call is itself an operand, so in "-f(x)" the waiting minus now wraps it.
  return pushOperand(block);
}

// Alternates between two states: expecting an operand, or expecting an operator, comma, closing
// parenthesis or the end. The state tells a prefix minus from an infix one.
int Parser::run() {
  bool expectOperand = true;
  TokenValue t = m_scanner.next();
  for (;;) {
    char* text = const_cast<char*>(t.text);
    if (t.token == TOK_ERROR) {
      delete[] text;
      return fail();
    }
    if (expectOperand) {
      if ((t.token == TOK_CHAR && t.character == '-') || t.token == TOK_NOT) {
        if (!push(E_PREFIX, t.token == TOK_NOT ? text : copyText("-", 1), nullptr)) return fail();
      } else if (t.token == TOK_CHAR && t.character == '(') {
        if (!push(E_PAREN, nullptr, nullptr)) return fail();
      } else if (t.token == TOK_CHAR && topIs(E_CALL) && !top().comma && (*top().block)[0] == 0 &&
                 (t.character == ')' || t.character == ',')) {
        if (t.character == ',') {
          // One leading comma is skipped, so "f(,x)" has one argument. The flag keeps a second
          // comma, or a closing parenthesis right after the first, from being accepted.
          top().comma = true;
        } else {
          if (!completeCall(nullptr)) return fail();
          expectOperand = false;
        }
      } else if (t.token == TOK_IDENTIFIER) {
        // One token of lookahead separates a call from a variable. An opening parenthesis is used
        // up here; anything else becomes the current token below.
        TokenValue after = m_scanner.next();
        if (after.token == TOK_CHAR && after.character == '(') {
          const u16 empty[1] = {0};
          // The argument block starts as a lone count of 0, which addChild fills in as arguments
          // complete.
          if (!push(E_CALL, text, newBlock(empty, 1))) return fail();
        } else {
          const u16 head[2] = {KBTERM_VARIABLE, fieldNumber(text)};
          delete[] text;
          if (!pushOperand(newBlock(head, 2))) {
            delete[] after.text;
            return fail();
          }
          expectOperand = false;
          // The lookahead token hasn't been handled yet, so the loop continues with it without
          // reading another.
          t = after;
          continue;
        }
      } else if (t.token == TOK_INTEGER || t.token == TOK_FLOAT || t.token == TOK_STRING) {
        const u16 index = t.token == TOK_INTEGER ? integerConstant(t.integer)
                          : t.token == TOK_FLOAT ? floatConstant((float)t.number)
                                                 : textConstant(text);
        delete[] text;
        const u16 head[2] = {KBTERM_CONSTANT, index};
        if (!pushOperand(newBlock(head, 2))) return fail();
        expectOperand = false;
      } else {
        delete[] text;
        return fail();
      }
    } else {
      // Infix minus gets the precedence of "+", so the two group from left to right.
      const int precedence = t.token == TOK_CHAR && t.character == '-' ? 5 : precedenceOf(t.token);
      if (precedence) {
        reduceInfix(precedence);
        if (!push(E_INFIX, t.token == TOK_CHAR ? copyText("-", 1) : text, nullptr, precedence))
          return fail();
        expectOperand = true;
      } else if (t.token == TOK_CHAR && (t.character == ')' || t.character == ',')) {
        // Every infix precedence is at least 1, so 0 reduces everything back to the nearest open
        // parenthesis or call.
        reduceInfix(0);
        if (!topIs(E_EXPR)) return fail();
        if (t.character == ')' && topIs(E_PAREN, 1)) {
          Block* inner = top().block;
          top().block = nullptr;
          pop();
          pop();
          // Parentheses leave nothing in the code, but prefixes waiting before them now apply to
          // the whole inner expression.
          if (!pushOperand(inner)) return fail();
        } else if (topIs(E_CALL, 1)) {
          Block* argument = top().block;
          top().block = nullptr;
          pop();
          if (t.character == ')') {
            if (!completeCall(argument)) return fail();
          } else {
            addChild(top().block, 0, argument);
            expectOperand = true;
          }
        } else {
          return fail();
        }
      } else if (t.token == TOK_END) {
        reduceInfix(0);
        // Anything beneath the last expression is an unclosed parenthesis or call: "(a" leaves two
        // entries and fails.
        if (s_noMemory || m_stack.count() != 1 || !topIs(E_EXPR)) return fail();
        Block* block = top().block;
        top().block = nullptr;
        // The block is detached from the stack first, so the destructor won't free what the term
        // was given. Without a current class the text is only checked.
        if (s_currentClass)
          s_currentClass->setCode(block);
        else
          delete block;
        return COMPILE_OK;
      } else {
        delete[] text;
        return fail();
      }
    }
    if (t.token == TOK_END) return fail();
    t = m_scanner.next();
  }
}

}  // namespace

// Constants, fields and methods are added while parsing, so a failed compile can leave them in the
// term; only the code waits for success.
int compile(ZytKBTerm* term, const char* text) {
  ZytKBTerm* const saved = s_currentClass;
  s_currentClass = term;
  // Saving both values lets a compile started during another one leave the outer one's class and
  // flag as they were.
  const bool savedNoMemory = s_noMemory;
  s_noMemory = false;
  int result;
  {
    Parser parser(text);
    result = parser.run();
  }
  // A step that had no memory may have been skipped: the code is not whole.
  if (s_noMemory) result = COMPILE_OUT_OF_MEMORY;
  s_noMemory = savedNoMemory;
  s_currentClass = saved;
  return result;
}

}  // namespace TermLang
