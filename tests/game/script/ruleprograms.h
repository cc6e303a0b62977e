// Random rule scripts over what takes part in calls: recursion and mutual
// recursion through top-level variables, several arguments, parameters by
// reference (given variables, constants and expressions), early returns in
// braced blocks and in if-expressions, while, do-while and for loops,
// closures reading and writing what they capture and top-level variables,
// functions redefined between calls and given branches of other arities,
// calls of a missing branch, deep recursion around powers of two (with a
// native on every frame, or a wait at the bottom), many locals, integer
// quotients by zero and of the minimum by -1, float infinities and NaN
// compared with themselves, texts, collections, maps, vectors and
// quaternions through calls, assignment operators. Mixed in with all of
// it, the rest of the language: and/or/not, indexing of collections, maps,
// texts and vectors, indexed and member writes (compound too), member
// reads, for-in loops over collections, maps (their keys, values and
// items), vectors and texts, texts compared, joined, cut and repeated,
// natives of vectors, quaternions and collections (and a collection's
// member applied to each element), messages (notes the harness keeps, hits
// that run the program's rules), functions, collections, maps and vectors
// made in loops and calls, closures made on each turn of a loop,
// conversions, clones, declarations, forks, events with patterns, rules
// (enabled, limited, declared), waits, engine objects looked up by name.
// The choices come from a Choices source: a seeded sequence, or a fuzzer's
// bytes.
//
// Every program ends when run one instruction at a time: loops run over
// literal ranges, counters nothing else writes, or collections of at most
// ten elements; recursion is bounded by a fuel parameter every fueled
// function tests before it calls, and each call passes less; the fuel a
// top-level call passes keeps the number of calls it makes under a bound
// worked out from how many calls each body makes (a loop's turns weigh
// them). Rules and forks make no fueled calls, and a rule's body sends no
// hit; waits come at the top level only (a deep function's too is called
// from there), a few per program. Texts only grow by short pieces (no
// expression joins two texts that may be long); maps hold five keys at
// most; a collection holds as many elements as a literal or a map's values
// give it (five at most: an index past the end is refused, not appended),
// or is a join of two such, never joined again nor handed to a call.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace ruleprograms {

// Where the generator's choices come from.
class Choices {
public:
  virtual ~Choices() {}
  // A number in [0, n) (0 for n <= 1).
  virtual uint32_t below(uint32_t n) = 0;
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// A seeded sequence (splitmix64).
class SeededChoices : public Choices {
public:
  explicit SeededChoices(uint64_t seed) : m_state(seed) {}
  uint32_t below(uint32_t n) override {
    if (n <= 1) return 0;
    m_state += 0x9E3779B97F4A7C15ull;
    uint64_t z = m_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (uint32_t)(z % n);
  }

private:
  uint64_t m_state;
};

// The bytes given, one choice from one byte (two for ranges past 256);
// zeros once they run out, which make the smallest program.
class ByteChoices : public Choices {
public:
  ByteChoices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint32_t below(uint32_t n) override {
    if (n <= 1) return 0;
    uint32_t v = next();
    if (n > 256) v = (v << 8) | next();
    return v % n;
  }

private:
  uint32_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

class ProgramMaker {
public:
  // The calls one top-level call of a fueled function may make, at most.
  static constexpr int kCallLimit = 300;

  explicit ProgramMaker(Choices& choices) : m_c(choices) {}

  // The program's top-level statements, in order (a statement may span
  // lines); joined by newlines they are the script. Once per maker.
  std::vector<std::string> statements() {
    prelude();
    makeFunctions();
    std::vector<std::string> out = m_head;
    for (const std::string& s : m_defs) out.push_back(s);
    // Top-level work, each fueled function's first body before some of it.
    std::vector<std::string> work;
    const int n = 4 + (int)below(11);
    for (int i = 0; i < n; ++i) work.push_back(topStatement());
    for (const Fueled& f : m_fueled) {
      const size_t at = below((uint32_t)std::min<size_t>(work.size(), 3) + 1);
      work.insert(work.begin() + (long)at, f.name + " := " + f.bodies[0]);
    }
    for (const std::string& s : work) out.push_back(s);
    return out;
  }

  static std::string join(const std::vector<std::string>& statements) {
    std::string text;
    for (const std::string& s : statements) text += s + "\n";
    return text;
  }

private:
  // ANY: a for-in loop's element of mixed kinds (map keys and items,
  // mixed literals), only sent in notes and compared.
  enum Type { NUM, TEXT, COLL, MAP, VEC, QUAT, ANY };

  struct Var {
    std::string name;
    Type type;
    bool writable;
    bool copied = false;  // a parameter given by value: the callee's own
    // A collection made by a join (up to twice as long): never joined
    // again nor handed to a call.
    bool joined = false;
  };
  struct Param {
    std::string name;
    Type type;
    bool byRef;
  };
  // A branch of a fueled function: params[0] is the fuel.
  struct Branch {
    std::vector<Param> params;
  };
  struct Fueled {
    std::string name;
    Type result = NUM;
    Branch base;   // the branch it is defined with
    Branch extra;  // a branch of another arity, added by a later body
    bool hasExtra = false;
    bool placeholder = true;  // declared early by a body that calls nothing
    std::vector<std::string> bodies;  // bodies[0] of the base branch; the others redefine it or add extra
  };
  struct Deep {
    std::string name;
    Type second;  // the type of the parameter after the count
  };
  struct Closure {
    std::string name;  // a top-level variable
    int arity;         // of every closure it holds
  };
  struct Maker {
    std::string name;
    int closureArity;
  };
  struct Helper {
    std::string name;
    int arity;
  };
  // A function writing a top-level variable that its caller may also give
  // it as its parameter (by reference or by value).
  struct Aliaser {
    std::string name;
    std::string target;
  };
  // A rule made at top level, enabled, its body run by "hit(y, key)".
  struct RuleVar {
    std::string name;
    int key;
  };

  // Where a statement or an expression is made.
  struct Ctx {
    bool inFunction = false;
    bool fueled = false;  // the fuel d is in scope: fueled calls pass less
    int topFuel = -1;     // at top level: the most fuel a call may pass (-1: no fueled calls)
    std::vector<Var> vars;
    int loopMul = 1;  // the turns of the loops around
    int depth = 0;
    int fan = 0;  // fueled calls made, each weighted by its loops' turns
    Type result = NUM;
    bool returns = false;  // a return may end a statement
    bool inRule = false;   // a rule's body: sends no "hit" (which would run a rule again)
  };

  uint32_t below(uint32_t n) { return m_c.below(n); }
  bool chance(uint32_t percent) { return m_c.chance(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below((uint32_t)v.size())];
  }

  // ------------------------------------------------------------ prelude

  void prelude() {
    const int nums = 3 + (int)below(4);
    for (int i = 0; i < nums; ++i) {
      const std::string name = "n" + std::to_string(i);
      m_top.push_back({name, NUM, true});
      m_head.push_back(name + " := " + (chance(50) ? intLiteral() : floatLiteral()));
    }
    const int texts = 1 + (int)below(3);
    for (int i = 0; i < texts; ++i) {
      const std::string name = "s" + std::to_string(i);
      m_top.push_back({name, TEXT, true});
      m_head.push_back(name + " := " + textLiteral());
    }
    // An infinity and a NaN, read only (a NaN stays one).
    m_head.push_back("inf0 := 300000000000000000000000000000000000000.0 * 10.0");
    m_head.push_back("nan0 := inf0 - inf0");
    m_top.push_back({"inf0", NUM, false});
    m_top.push_back({"nan0", NUM, false});
    const int colls = (int)below(3);
    for (int i = 0; i < colls; ++i) {
      const std::string name = "c" + std::to_string(i);
      m_top.push_back({name, COLL, true});
      m_head.push_back(name + " := " + collLiteral());
    }
    if (chance(60)) {
      m_top.push_back({"m0", MAP, true});
      m_head.push_back(std::string("m0 := ") + (chance(50) ? "#(:)" : mapLiteral()));
    }
    if (chance(40)) {
      m_top.push_back({"v0", VEC, true});
      m_head.push_back("v0 := " + vecLiteral());
    }
    if (chance(25)) {
      m_top.push_back({"qt0", QUAT, true});
      m_head.push_back("qt0 := " + quatLiteral());
    }
    // The variables that will hold closures, declared before any function
    // reads them, each with a function of the arity its closures have.
    const int closures = (int)below(3);
    for (int i = 0; i < closures; ++i) {
      const std::string name = "k" + std::to_string(i);
      const int arity = (int)below(3);
      m_closures.push_back({name, arity});
      m_head.push_back(name + " := function" + (arity == 0 ? "()" : arity == 1 ? "(x)" : "(x, y)") + " : 0");
    }
  }

  // ------------------------------------------------------------ functions

  void makeFunctions() {
    // Helpers: no fueled calls; each may call the ones before it.
    const int helpers = 1 + (int)below(2);
    for (int i = 0; i < helpers; ++i) {
      const std::string name = "h" + std::to_string(i);
      const int arity = 1 + (int)below(2);
      Ctx x = functionCtx(false, NUM);
      const bool byRef = arity == 2 && chance(30);
      x.vars.push_back({"x", NUM, true, !byRef});
      if (arity == 2) x.vars.push_back({"y", NUM, true, true});
      const std::string params = arity == 2 ? (byRef ? "(@x, y)" : "(x, y)") : "(x)";
      std::string body;
      if (chance(50)) {
        body = " : " + num(x, 1);
      } else {
        // Now and then a top-level variable's name declared as the
        // helper's own first (a name the function used before may not be).
        std::string shadow;
        std::vector<Var> tops = varsOf(x, NUM, true);
        if (chance(30) && !tops.empty()) {
          const std::string name = pick(tops).name;
          if (name != "x" && name != "y") shadow = "declare " + name + " := x * 2\n";
        }
        const std::string work = shadow + statements(x, 1 + (int)below(2));
        body = " {\n" + work + "return " + num(x, 0) + "\n}";
      }
      m_helpers.push_back({name, arity});
      m_defs.push_back(name + " := function" + params + body);
    }
    // The fueled functions' signatures first: any body calls any of them.
    const int fueled = 1 + (int)below(4);
    for (int i = 0; i < fueled; ++i) {
      Fueled f;
      f.result = chance(30) ? TEXT : NUM;
      f.name = (f.result == TEXT ? "g" : "f") + std::to_string(i);
      f.base = branch(f.result, 1 + (int)below(4));
      f.hasExtra = chance(35);
      if (f.hasExtra) {
        const int a = (int)f.base.params.size() - 1;
        f.extra = branch(f.result, chance(50) ? a + 1 : a - 1);
      }
      f.placeholder = chance(85);
      m_fueled.push_back(f);
    }
    // Placeholders declare the names the bodies call before any body is
    // read (a name not yet declared is a message, not a variable).
    for (const Fueled& f : m_fueled)
      if (f.placeholder) m_defs.push_back(f.name + " := function" + paramList(f.base) + " : " + baseValue(f.result));
    int worst = 0;
    for (Fueled& f : m_fueled) {
      const int bodies = 1 + (int)below(3);
      for (int b = 0; b < bodies; ++b) {
        const bool extra = f.hasExtra && b > 0 && chance(50);
        int fan = 0;
        f.bodies.push_back(fueledBody(f, extra ? f.extra : f.base, &fan));
        worst = std::max(worst, fan);
      }
    }
    m_fanOut = worst;
    // Functions writing a variable their parameter may name too.
    const int aliasers = (int)below(3);
    for (int i = 0; i < aliasers; ++i) aliaser(i);
    // Deep recursion: one call deeper, hundreds or thousands of times.
    const int deep = (int)below(3);
    for (int i = 0; i < deep; ++i) deepFunction(i);
    // Makers of closures, of each arity a closure variable has.
    for (const Closure& k : m_closures) {
      bool made = false;
      for (const Maker& m : m_makers) made = made || m.closureArity == k.arity;
      if (!made || chance(30)) maker((int)m_makers.size(), k.arity);
    }
    // Rules, their bodies run by the hits sent after.
    const int rules = chance(45) ? 1 + (int)below(2) : 0;
    for (int i = 0; i < rules; ++i) rule(i);
  }

  // A rule made and enabled (mostly), heard by "hit(y, key)": each hit
  // runs its body (at most its limit's times), which sends no hit. Each
  // rule has a key of its own: rules hearing one message hear it in an
  // order of their own, which the program must not tell. Now and then a
  // named rule too, declared only (nothing here enables it).
  void rule(int i) {
    RuleVar r;
    r.name = "rl" + std::to_string(i);
    r.key = 1 + i + (int)below(2) * 2;
    const std::string bound = "ry" + std::to_string(i);
    Ctx x = functionCtx(false, NUM);
    x.returns = false;
    x.inRule = true;
    x.vars.push_back({bound, NUM, true, true});
    const std::string body = statements(x, 1 + (int)below(3));
    const std::string limit = chance(60) ? " [" + std::to_string(1 + below(3)) + "]" : "";
    m_defs.push_back(r.name + " := on event hit(" + bound + "?, " + std::to_string(r.key) + ") do" + limit + " {\n" +
                     body + "}");
    if (chance(85)) m_defs.push_back(r.name + ".enabled := true");
    m_rules.push_back(r);
    if (chance(20)) {
      Ctx y = functionCtx(false, NUM);
      y.returns = false;
      y.inRule = true;
      const std::string named = "rn" + std::to_string(i);
      m_defs.push_back("rule " + named + " := event hit(?, " + std::to_string(r.key) + ") -> [1] {\n" +
                       statements(y, 1) + "}");
    }
  }

  Branch branch(Type result, int params) {
    Branch b;
    b.params.push_back({"d", NUM, false});
    for (int i = 1; i <= params; ++i) {
      Param p;
      p.name = "p" + std::to_string(i);
      const uint32_t k = below(100);
      p.type = result == TEXT && i == 1 ? TEXT : k < 65 ? NUM : k < 80 ? TEXT : k < 92 ? COLL : k < 97 ? MAP : VEC;
      p.byRef = chance(30);
      b.params.push_back(p);
    }
    return b;
  }

  static std::string paramList(const Branch& b) {
    std::string s = "(";
    for (size_t i = 0; i < b.params.size(); ++i) {
      if (i) s += ", ";
      if (b.params[i].byRef) s += "@";
      s += b.params[i].name;
    }
    return s + ")";
  }

  static std::string baseValue(Type t) { return t == TEXT ? "\"0\"" : "0"; }

  Ctx functionCtx(bool fueled, Type result) {
    Ctx x;
    x.inFunction = true;
    x.fueled = fueled;
    x.result = result;
    x.returns = true;
    x.vars = m_top;
    m_locals = 0;
    return x;
  }

  // "function(...) ..." of a fueled branch. Whatever the form, the fuel is
  // tested before any fueled call. fan takes the calls one run of the body
  // makes, each weighted by its loops' turns.
  std::string fueledBody(const Fueled& f, const Branch& b, int* fan) {
    Ctx plain = functionCtx(false, f.result);
    for (size_t i = 0; i < b.params.size(); ++i)
      plain.vars.push_back({b.params[i].name, b.params[i].type, i > 0, i > 0 && !b.params[i].byRef});
    Ctx calls = plain;
    calls.fueled = true;
    const std::string head = "function" + paramList(b);
    const std::string base = f.result == TEXT ? text(plain, 1, true) : num(plain, 1);
    auto result = [&](Ctx& x) { return f.result == TEXT ? text(x, 0, true) : num(x, 0); };
    // Often a parameter given by value is written first.
    auto first = [&](Ctx& x) {
      const std::string w = chance(50) ? paramWrite(x) : std::string();
      return w.empty() ? w : w + "\n";
    };
    std::string body;
    switch (below(6)) {
      case 0: {  // the guard first, then the work
        const std::string written = first(calls);
        const std::string work = written + statements(calls, 1 + (int)below(4));
        body = " {\nif d <= 0 then return " + base + "\n" + work + "return " + result(calls) + "\n}";
        break;
      }
      case 1: {  // the guard a braced block with work of its own
        Ctx inside = plain;
        const std::string guard = statements(inside, 1 + (int)below(2));
        const std::string written = first(calls);
        const std::string work = written + statements(calls, (int)below(4));
        body = " {\nif d <= 0 then {\n" + guard + "return " + base + "\n}\n" + work + "return " + result(calls) + "\n}";
        break;
      }
      case 2: {  // work, then an if-expression returned
        const std::string written = first(plain);
        const std::string work = written + statements(plain, (int)below(3));
        body = " {\n" + work + "return (if d <= 0 then " + base + " else " + result(calls) + ")\n}";
        break;
      }
      case 3:  // an if-expression alone
        body = " : (if d <= 0 then " + base + " else " + result(calls) + ")";
        break;
      case 4: {  // the work in a braced block that returns, the base after
        Ctx inside = calls;
        const std::string written = first(inside);
        const std::string work = written + statements(inside, 1 + (int)below(3));
        const std::string value = result(inside);
        calls.fan = inside.fan;
        const std::string after = statements(plain, (int)below(2));
        body = " {\nif d > 0 then {\n" + work + "return " + value + "\n}\n" + after + "return " + base + "\n}";
        break;
      }
      default: {  // a guard, an early return in a block, an if-expression at the end
        const std::string written = first(calls);
        const std::string cond = condition(calls, 1);
        const size_t known = calls.vars.size();
        const std::string early = statements(calls, (int)below(3));
        const std::string value = result(calls);
        calls.vars.resize(known);
        const std::string work = statements(calls, (int)below(3));
        const std::string last = condition(calls, 1);
        const std::string a = result(calls);
        const std::string c = result(calls);
        body = " {\nif d < 1 then {\nreturn " + base + "\n}\n" + written + "if " + cond + " then {\n" + early +
               "return " + value + "\n}\n" + work + "return (if " + last + " then " + a + " else " + c + ")\n}";
        break;
      }
    }
    *fan = calls.fan;
    return head + body;
  }

  void deepFunction(int i) {
    Deep d;
    d.name = "deep" + std::to_string(i);
    d.second = NUM;
    const std::string& n = d.name;
    std::string def;
    switch (below(10)) {
      case 0:
        def = "function(n, acc) {\nif n <= 0 then return acc\nreturn " + n + "(n - 1, acc + " + smallTerm("n") + ")\n}";
        break;
      case 1:
        def = "function(n, acc) {\nif n <= 0 then {\nreturn acc\n}\nreturn " + smallTerm("n") + " + " + n +
              "(n - 1, acc)\n}";
        break;
      case 2:
        def = "function(n, acc) : (if n <= 0 then acc else " + n + "(n - 1, acc) + " + smallTerm("n") + ")";
        break;
      case 3:
        def = "function(n, acc) {\na := n * 2\nb := a + " + smallTerm("acc") + "\nif n <= 0 then return acc\nc := " +
              n + "(n - 1, acc)\nreturn c + b - a\n}";
        break;
      case 4:
        def = "function(n, @acc) {\nif n <= 0 then return acc\nacc := acc + " + smallTerm("n") + "\nreturn " + n +
              "(n - 1, acc)\n}";
        break;
      case 5:
        d.second = TEXT;
        def = "function(n, t) {\nif n <= 0 then return t\nreturn " + n + "(n - 1, t + " + textLiteral() + ")\n}";
        break;
      case 6: {
        // Two functions calling each other.
        const std::string other = n + "b";
        m_defs.push_back(n + " := function(n, acc) : 0");
        m_defs.push_back(other + " := function(n, acc) {\nif n <= 0 then return acc - 1\nreturn " + n +
                         "(n - 1, acc + 2)\n}");
        def = "function(n, acc) {\nif n <= 0 then {\nreturn acc\n}\nreturn " + other + "(n - 1, acc * 3 % 1001)\n}";
        break;
      }
      case 8:
        // A vector made and a native called on every frame.
        def = "function(n, acc) {\nif n <= 0 then return acc\nw := #[n, 1.0, 0.5]\nreturn " + n +
              "(n - 1, acc + w.lengthSquared() % 5)\n}";
        break;
      case 9:
        // A wait at the bottom, every frame on the stack, and a note.
        def = "function(n, acc) {\nif n <= 0 then {\npause(0)\nnote(acc, n)\nreturn acc\n}\nreturn " + n +
              "(n - 1, acc + " + smallTerm("n") + ")\n}";
        break;
      default: {
        // Locals on every frame, and a helper's call (given the count as a
        // sum: a helper may take its first parameter by reference).
        const Helper& h = m_helpers[0];
        def = "function(n, acc) {\nif n <= 0 then return (if acc > 0 then acc else 0 - acc)\nq := " + h.name +
              (h.arity == 2 ? "((n + 0), acc)" : "(n)") + "\nr := q % 7\nreturn " + n +
              "(n - 1, acc + r) + (if r > 3 then 1 else 0)\n}";
        break;
      }
    }
    m_deep.push_back(d);
    m_defs.push_back(n + " := " + def);
  }

  std::string smallTerm(const std::string& var) {
    switch (below(4)) {
      case 0: return "1";
      case 1: return "(" + var + " % 3)";
      case 2: return "0.5";
      default: return var;
    }
  }

  void aliaser(int i) {
    Aliaser a;
    a.name = "a" + std::to_string(i);
    a.target = writableTop(NUM);
    const std::string& v = a.target;
    const std::string params = chance(60) ? "(@p, q)" : "(p, q)";
    std::string body;
    switch (below(3)) {
      case 0: body = v + " := " + v + " + q\nr := p * 2\np := p + 1\nreturn r + " + v; break;
      case 1: body = "p += q\nr := " + v + "\n" + v + " *= 2\nreturn p - r"; break;
      default: body = v + " := q\nif p = q then return " + v + " + 1\np := " + v + " + p\nreturn p"; break;
    }
    m_aliasers.push_back(a);
    m_defs.push_back(a.name + " := function" + params + " {\n" + body + "\n}");
  }

  // A call of an aliaser, mostly given its own variable; empty when there
  // is none.
  std::string aliaserCall(Ctx& x, int depth) {
    if (m_aliasers.empty()) return "";
    const Aliaser& a = pick(m_aliasers);
    const std::string first = chance(70) ? a.target : value(x, depth + 1);
    return a.name + "(" + first + ", " + num(x, depth + 1) + ")";
  }

  void maker(int i, int arity) {
    Maker m;
    m.name = "mk" + std::to_string(i);
    m.closureArity = arity;
    const bool byRef = m.closureArity == 1 && chance(25);
    const std::string params = m.closureArity == 0 ? "()" : m.closureArity == 1 ? (byRef ? "(@x)" : "(x)") : "(x, y)";
    const std::string arg = m.closureArity == 0 ? "1" : m.closureArity == 1 ? "x" : "x * y";
    std::string step = "cnt := cnt + " + arg + " * b";
    if (chance(40)) step = "cnt += " + arg;
    if (chance(20)) step = "cnt := (cnt * 3 + " + arg + ") % 1000";
    std::string closure = "function" + params + " {\n" + step + "\n";
    if (chance(50)) {
      const std::string v = writableTop(NUM);
      if (!v.empty()) closure += v + " := " + v + " + 1\n";
    }
    if (byRef) closure += "x := x + cnt\n";
    closure += std::string("return ") + (chance(50) ? "cnt" : "cnt + b") + "\n}";
    m_makers.push_back(m);
    m_defs.push_back(m.name + " := function(a, b) {\ncnt := a\n" + (chance(40) ? "tot := b\n" : "") + "return " +
                     closure + "\n}");
  }

  std::string writableTop(Type t) {
    std::vector<Var> ok;
    for (const Var& v : m_top)
      if (v.type == t && v.writable) ok.push_back(v);
    return ok.empty() ? std::string() : pick(ok).name;
  }

  // ------------------------------------------------------------ literals

  std::string intLiteral() {
    static const std::vector<std::string> kInts = {"0",  "1",          "2",          "3",
                                                   "5",  "7",          "10",         "100",
                                                   "(-1)", "(-7)",     "2147483647", "(-2147483647 - 1)",
                                                   "65536", "46341",   "(0 - 3)"};
    return pick(kInts);
  }
  std::string floatLiteral() {
    static const std::vector<std::string> kFloats = {
        "0.5", "2.25", "1.5", "0.0", "3.0", "(-0.0)", "(-2.5)", "300000000000000000000000000000000000000.0", "0.1"};
    return pick(kFloats);
  }
  std::string textLiteral() {
    static const std::vector<std::string> kTexts = {"\"a\"", "\"b\"", "\"xy\"", "\"\"", "\"q7\""};
    return pick(kTexts);
  }
  std::string collLiteral() {
    const int n = 1 + (int)below(4);
    std::string s = "#(";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + (chance(70) ? intLiteral() : floatLiteral());
    return s + ")";
  }
  std::string mapLiteral() {
    const std::string one = intLiteral();
    const std::string key = chance(50) ? "\"a\"" : "\"b\"";
    return "#(1 : " + one + ", " + key + " : " + floatLiteral() + ")";
  }
  std::string vecLiteral() {
    const std::string x = floatLiteral();
    const std::string y = intLiteral();
    return "#[" + x + ", " + y + ", " + floatLiteral() + "]";
  }
  std::string quatLiteral() {
    static const std::vector<std::string> kQuats = {"#[0.0, 0.0, 0.0, 1.0]", "#[0.5, 0.5, 0.5, 0.5]", "#[0, 1, 0, 0]",
                                                    "#[0.1, 0.2, 0.3, 0.9]", "#[0.0, 0.7071, 0.0, 0.7071]"};
    return pick(kQuats);
  }
  std::string mapKey() {
    static const std::vector<std::string> kKeys = {"1", "2", "3", "\"a\"", "\"b\""};
    return pick(kKeys);
  }
  std::string index() {
    static const std::vector<std::string> kIndices = {"1", "2", "3", "1", "2", "0", "4", "(-1)"};
    return pick(kIndices);
  }

  // ------------------------------------------------------------ expressions

  static std::vector<Var> varsOf(const Ctx& x, Type t, bool writableOnly) {
    std::vector<Var> out;
    for (const Var& v : x.vars)
      if (v.type == t && (!writableOnly || v.writable)) out.push_back(v);
    return out;
  }

  std::string numVar(const Ctx& x) {
    std::vector<Var> vs = varsOf(x, NUM, false);
    return vs.empty() ? intLiteral() : pick(vs).name;
  }

  // A number variable that may be written (the top level's n0 if none).
  std::string numTarget(const Ctx& x) {
    std::vector<Var> vs = varsOf(x, NUM, true);
    return vs.empty() ? std::string("n0") : pick(vs).name;
  }

  std::string fuelArgument(const Ctx& x) {
    if (x.fueled) return chance(80) ? "d - 1" : "d - 2";
    return std::to_string(below((uint32_t)x.topFuel + 1));
  }

  bool mayCallFueled(const Ctx& x) const { return !m_fueled.empty() && (x.fueled || x.topFuel >= 0); }

  // A number expression for a parameter that may be by reference. An
  // expression may answer a variable's own variant (the variable itself,
  // an if-expression's part), which the parameter then shares: one that
  // names a variable that may not be written (a counter, the fuel, the
  // NaN) is given as a sum, a value of its own.
  std::string value(Ctx& x, int depth) {
    const std::string e = num(x, depth);
    for (size_t i = 0; i < e.size();) {
      if (!std::isalpha((unsigned char)e[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < e.size() && std::isalnum((unsigned char)e[j])) ++j;
      const std::string name = e.substr(i, j - i);
      for (const Var& v : x.vars)
        if (v.name == name && !v.writable) return "(" + e + " + 0)";
      i = j;
    }
    return e;
  }

  // An argument for the parameter: by reference, a variable that may be
  // written (never a counter or the fuel), else a literal or an expression.
  std::string argument(Ctx& x, const Param& p, int depth) {
    // A variable by reference shares it; by value the callee takes a copy
    // of its own before it writes it.
    if (chance(p.byRef ? 60 : 50)) {
      std::vector<Var> vs;
      for (const Var& v : x.vars)
        if (v.type == p.type && v.writable && !v.joined) vs.push_back(v);
      if (!vs.empty()) return pick(vs).name;
    }
    switch (p.type) {
      case TEXT: return text(x, depth, true);
      case COLL: {
        std::vector<Var> vs = baseColls(x);
        return vs.empty() || chance(25) ? collLiteral() : pick(vs).name;
      }
      case MAP: {
        std::vector<Var> vs = varsOf(x, MAP, false);
        return vs.empty() || chance(25) ? mapLiteral() : pick(vs).name;
      }
      case VEC: {
        std::vector<Var> vs = varsOf(x, VEC, false);
        return vs.empty() || chance(40) ? vecLiteral() : pick(vs).name;
      }
      default: return value(x, depth);
    }
  }

  // A call that may be reported (of a branch the function lacks, or of
  // what is not a function) leaves the result what the last call made it,
  // of any kind: its value is only tested, so that a number is never a text
  // or a collection.
  static std::string reported(const std::string& call, Type t) {
    if (t == TEXT) return "(\"\" + " + call + ")";
    return "(if " + call + " = 0 then 0 else 1)";
  }

  // A call of a fueled function answering the type (of the one given
  // when given), sometimes of a branch it lacks; empty when none may be
  // called here.
  std::string fueledCall(Ctx& x, Type result, int depth, const Fueled* given = nullptr) {
    std::vector<const Fueled*> fs;
    for (const Fueled& f : m_fueled)
      if (f.result == result) fs.push_back(&f);
    if (given) fs.assign(1, given);
    if (fs.empty() || !mayCallFueled(x)) return "";
    const Fueled& f = *fs[below((uint32_t)fs.size())];
    // The other arity's branch may not be there yet.
    const bool extra = f.hasExtra && chance(40);
    const Branch& b = extra ? f.extra : f.base;
    std::string s = f.name + "(" + fuelArgument(x);
    size_t n = b.params.size();
    // A branch the function does not have: the call is reported.
    const bool missing = chance(4);
    if (missing) n = chance(50) ? n + 2 : 1;
    for (size_t i = 1; i < n; ++i)
      s += ", " + argument(x, i < b.params.size() ? b.params[i] : Param{"", NUM, false}, depth + 1);
    x.fan += x.loopMul;
    s += ")";
    return extra || missing ? reported(s, result) : s;
  }

  // A helper's call (of those made so far; a literal before the first).
  std::string helperCall(Ctx& x, int depth) {
    if (m_helpers.empty()) return intLiteral();
    const Helper& h = pick(m_helpers);
    std::string s = h.name + "(" + value(x, depth + 1);
    if (h.arity == 2) s += ", " + value(x, depth + 1);
    return s + ")";
  }

  // A call of a closure variable (sometimes with an argument too many or
  // too few); empty when there is none.
  std::string closureCall(Ctx& x, int depth) {
    if (m_closures.empty()) return "";
    const Closure& k = pick(m_closures);
    const bool wrong = chance(5);
    const int arity = wrong ? (k.arity + 1) % 3 : k.arity;
    std::string s = k.name + "(";
    for (int i = 0; i < arity; ++i) {
      if (i) s += ", ";
      std::vector<Var> vs = varsOf(x, NUM, true);
      s += !vs.empty() && chance(30) ? pick(vs).name : value(x, depth + 1);
    }
    s += ")";
    return wrong ? reported(s, NUM) : s;
  }

  std::string comparison() {
    static const std::vector<std::string> kCompare = {" < ", " <= ", " > ", " >= ", " = ", " != "};
    return pick(kCompare);
  }

  // A number (or a boolean, or none) expression: never a text or a
  // collection.
  std::string num(Ctx& x, int depth) {
    const uint32_t k = below(depth >= 3 ? 5 : 26);
    if (k >= 21) return numRich(x, depth, k - 21);
    switch (k) {
      case 0: return intLiteral();
      case 1: return chance(50) ? floatLiteral() : intLiteral();
      case 2:
      case 3:
      case 4: return numVar(x);
      case 5:
      case 6:
      case 7: {
        static const std::vector<std::string> kOps = {" + ", " - ", " * ", " / ", " % ", " + ", " - "};
        const std::string op = chance(4) ? std::string(" ^ ") : pick(kOps);
        const std::string a = num(x, depth + 1);
        return "(" + a + op + num(x, depth + 1) + ")";
      }
      case 8: {
        const std::string op = chance(50) ? "(-" : "(not ";
        return op + num(x, depth + 1) + ")";
      }
      case 9: {
        const std::string c = condition(x, depth + 1);
        const std::string a = num(x, depth + 1);
        return "(if " + c + " then " + a + " else " + num(x, depth + 1) + ")";
      }
      case 10: return "(" + condition(x, depth + 1) + ")";
      case 11: {
        std::vector<Var> cs = varsOf(x, COLL, false), ms = varsOf(x, MAP, false);
        if (!cs.empty() && (ms.empty() || chance(60))) {
          const std::string c = pick(cs).name;
          return c + "[" + index() + "]";
        }
        if (!ms.empty()) {
          const std::string m = pick(ms).name;
          return m + "[" + mapKey() + "]";
        }
        return numVar(x);
      }
      case 12: {
        const std::string a = chance(40) ? aliaserCall(x, depth) : "";
        return a.empty() ? helperCall(x, depth) : a;
      }
      case 13: {
        const std::string c = closureCall(x, depth);
        return c.empty() ? numVar(x) : c;
      }
      case 14:
      case 15:
      case 16: {
        const std::string c = fueledCall(x, NUM, depth);
        return c.empty() ? numVar(x) : c;
      }
      case 17: {
        // A variable against itself (a NaN among them).
        const std::string v = chance(50) ? std::string("nan0") : numVar(x);
        return "(" + v + comparison() + v + ")";
      }
      case 18:
      case 19: {
        // An assignment's value, after a register took the variable's
        // variant (which then shows the change).
        std::vector<Var> vs = varsOf(x, NUM, true);
        if (vs.empty()) return numVar(x);
        static const std::vector<std::string> kOps = {" := ", " += ", " -= ", " *= ", " := "};
        const std::string v = pick(vs).name;
        const std::string op = pick(kOps);
        std::string before;
        const uint32_t k = below(10);
        if (k < 5)
          before = "(if " + condition(x, depth + 1) + " then " + v + " else " + v + ") + ";
        else if (k < 7)
          before = "(+" + v + ") + ";
        return "(" + before + "(" + v + op + num(x, depth + 1) + "))";
      }
      default: {
        const std::string v = numVar(x);
        return "(" + v + " + " + num(x, depth + 1) + ")";
      }
    }
  }

  // Members, natives, conversions, and/or of numbers, clones and notes.
  std::string numRich(Ctx& x, int depth, uint32_t k) {
    switch (k) {
      case 0:
      case 1: return numMember(x, depth);
      case 2: {
        const std::string kind = oneOf({"int", "float", "bool"});
        const std::string value = chance(75) ? num(x, depth + 1) : text(x, depth + 1, false);
        return "(" + value + " as " + kind + ")";
      }
      case 3: {
        const std::string a = num(x, depth + 1);
        const std::string op = oneOf({" and ", " or "});
        return "(" + a + op + num(x, depth + 1) + ")";
      }
      default: {
        if (chance(50)) return "clone(" + num(x, depth + 1) + ")";
        std::string args;
        const int n = (int)below(3);
        for (int i = 0; i < n; ++i) args += (i ? ", " : "") + noteArgument(x);
        return "note(" + args + ")";
      }
    }
  }

  // A text expression with at most one operand that may be long (a text
  // variable or a call answering a text) when big, none when not.
  std::string text(Ctx& x, int depth, bool big) {
    switch (below(depth >= 3 ? 3 : 12)) {
      case 0: return textLiteral();
      case 1:
      case 2: {
        std::vector<Var> vs = varsOf(x, TEXT, false);
        return big && !vs.empty() ? pick(vs).name : textLiteral();
      }
      case 3:
      case 4: {
        const std::string a = text(x, depth + 1, big);
        return "(" + a + " + " + (chance(50) ? textLiteral() : num(x, depth + 1)) + ")";
      }
      case 5: {
        const std::string c = condition(x, depth + 1);
        const std::string a = text(x, depth + 1, big);
        return "(if " + c + " then " + a + " else " + text(x, depth + 1, big) + ")";
      }
      case 6: {
        const std::string c = big ? fueledCall(x, TEXT, depth) : "";
        if (!c.empty()) return c;
        const std::string t = textLiteral();
        return "(" + t + " + " + num(x, depth + 1) + ")";
      }
      case 7: {
        // An assignment's value: the variable's text, grown.
        std::vector<Var> vs = varsOf(x, TEXT, true);
        if (!big || vs.empty()) return textLiteral();
        const std::string v = pick(vs).name;
        return "(" + v + " += " + (chance(50) ? textLiteral() : num(x, depth + 1)) + ")";
      }
      case 9: {
        // A character (none past the end, reported).
        std::vector<Var> vs = varsOf(x, TEXT, false);
        if (vs.empty()) return textLiteral();
        const std::string t = pick(vs).name;
        return t + "[" + index() + "]";
      }
      case 10: return "(" + num(x, depth + 1) + " as string)";
      case 11: {
        std::vector<Var> vs = varsOf(x, TEXT, false);
        if (!big || vs.empty()) return "(" + textLiteral() + " * 2)";
        const std::string t = pick(vs).name;
        return "(" + t + " - " + textLiteral() + ")";
      }
      default: {
        const std::string a = num(x, depth + 1);
        return "(" + a + " + " + text(x, depth + 1, big) + ")";
      }
    }
  }

  std::string condition(Ctx& x, int depth) {
    switch (below(depth >= 3 ? 2 : 8)) {
      case 0:
      case 1: {
        const std::string a = num(x, depth + 1);
        const std::string op = comparison();
        return a + op + num(x, depth + 1);
      }
      case 2: {
        std::vector<Var> ts = varsOf(x, TEXT, false);
        if (ts.empty()) return numVar(x) + " > 0";
        const std::string a = pick(ts).name;
        const std::string op = comparison();
        return a + op + (chance(50) ? textLiteral() : pick(ts).name);
      }
      case 3: {
        const std::string a = condition(x, depth + 1);
        return "(" + a + ") and (" + condition(x, depth + 1) + ")";
      }
      case 4: {
        const std::string a = condition(x, depth + 1);
        return "(" + a + ") or not (" + condition(x, depth + 1) + ")";
      }
      case 6: {
        const std::string a = text(x, depth + 1, true);
        const std::string op = comparison();
        return a + op + text(x, depth + 1, false);
      }
      case 7: {
        // An element of mixed kinds, else a member, compared.
        std::vector<Var> any = varsOf(x, ANY, false);
        if (!any.empty()) {
          const std::string e = pick(any).name;
          return e + " = " + oneOf({"1", "\"a\"", "2.5", "2"});
        }
        const std::string m = numMember(x, depth + 1);
        const std::string op = comparison();
        return m + op + intLiteral();
      }
      default: {
        const std::string v = chance(60) ? std::string("nan0") : numVar(x);
        return v + comparison() + v;
      }
    }
  }

  // ------------------------------------------------------------ statements

  std::string statements(Ctx& x, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += statement(x) + "\n";
    return out;
  }

  // A braced block: the locals its statements make are its own.
  std::string block(Ctx& x, int n) {
    const size_t known = x.vars.size();
    ++x.depth;
    const std::string out = "{\n" + statements(x, n) + "}";
    --x.depth;
    x.vars.resize(known);
    return out;
  }

  std::string returned(Ctx& x) { return x.result == TEXT ? text(x, 0, true) : num(x, 0); }

  std::string newLocal(Ctx& x, Type t) {
    const std::string name = (t == TEXT ? "u" : "l") + std::to_string(m_locals++);
    x.vars.push_back({name, t, true});
    return name;
  }

  // A loop counter's name: nothing else ever writes it. At top level it is
  // a top-level variable.
  std::string loopCounter(const Ctx& x, const char* kind) {
    return (x.inFunction ? "l" : "t") + std::string(kind) + std::to_string(m_counters++);
  }

  // A loop's body context: its turns multiply the calls it makes.
  Ctx loopCtx(const Ctx& x, int turns, const std::string& counter) {
    Ctx inner = x;
    inner.loopMul = x.loopMul * std::max(1, turns);
    if (!x.inFunction) inner.topFuel = topFuel(inner.loopMul);
    inner.vars.push_back({counter, NUM, false});
    ++inner.depth;
    return inner;
  }

  // Back from a loop's body (a braced block): its calls counted.
  static void leaveLoop(Ctx& x, const Ctx& inner) { x.fan = inner.fan; }

  std::string statement(Ctx& x) {
    const uint32_t k = below(x.depth >= 3 ? 4 : x.depth >= 2 ? 11 : 33);
    if (x.depth < 2 && k >= 21) return richStatement(x, k - 21);
    if (x.depth == 2 && k >= 8) return cheapStatement(x, k - 8);
    switch (k) {
      case 0:
      case 1: {
        std::vector<Var> vs = varsOf(x, NUM, true);
        if (x.inFunction && (vs.empty() || chance(30))) {
          const std::string e = num(x, 0);
          return newLocal(x, NUM) + " := " + e;
        }
        const std::string v = vs.empty() ? std::string("n0") : pick(vs).name;
        if (chance(40)) {
          static const std::vector<std::string> kOps = {" += ", " -= ", " *= ", " /= ", " %= "};
          const std::string op = pick(kOps);
          return v + op + num(x, 1);
        }
        return v + " := " + (chance(50) ? v + " + " + num(x, 1) : num(x, 0));
      }
      case 2: {
        std::vector<Var> vs = varsOf(x, TEXT, true);
        if (x.inFunction && (vs.empty() || chance(30))) {
          const std::string e = text(x, 0, true);
          return newLocal(x, TEXT) + " := " + e;
        }
        if (vs.empty()) return "n1 := " + num(x, 0);
        const std::string v = pick(vs).name;
        switch (below(3)) {
          case 0: return v + " := " + text(x, 0, true);
          case 1: return v + " := " + v + " + " + (chance(50) ? textLiteral() : num(x, 1));
          default: return v + " += " + (chance(50) ? textLiteral() : num(x, 1));
        }
      }
      case 3: {
        std::vector<Var> cs = varsOf(x, COLL, false), ms = varsOf(x, MAP, false), vs = varsOf(x, VEC, true);
        if (!cs.empty() && chance(50)) {
          const std::string c = pick(cs).name;
          // Grown by its own sum, at times after another name took it (a
          // few elements at most: the plain way copies it each time).
          if (chance(20)) {
            const std::string other = pick(cs).name;
            return (chance(50) ? other + " := " + c + "\n" : std::string()) + "if " + c + ".count < 40 then " + c +
                   " := " + c + " + #(" + num(x, 1) + ")";
          }
          const std::string at = index();
          return c + "[" + at + "] := " + num(x, 1);
        }
        if (!ms.empty() && chance(70)) {
          const std::string m = pick(ms).name;
          const std::string at = mapKey();
          return m + "[" + at + "] := " + num(x, 1);
        }
        if (!vs.empty()) {
          const std::string v = pick(vs).name;
          return v + " := " + (chance(50) ? "(" + v + " + " + vecLiteral() + ")" : "(" + v + " * " + num(x, 1) + ")");
        }
        const std::string into = numTarget(x);
        return into + " := " + num(x, 0);
      }
      case 4:
      case 5: {
        const std::string cond = condition(x, 0);
        std::string s = "if " + cond + " then " + block(x, 1 + (int)below(2));
        if (chance(50)) s += " else " + block(x, 1 + (int)below(2));
        return s;
      }
      case 6: {
        if (!x.returns) return statement(x);
        const std::string cond = condition(x, 0);
        if (chance(50)) return "if " + cond + " then return " + returned(x);
        const size_t known = x.vars.size();
        ++x.depth;
        const std::string work = statements(x, (int)below(2));
        const std::string value = returned(x);
        --x.depth;
        x.vars.resize(known);
        return "if " + cond + " then {\n" + work + "return " + value + "\n}";
      }
      case 7: {
        // A variable the statement may leave unwritten, read after it: none
        // on every turn it is not written (a fresh slot).
        const std::string b = "b" + std::to_string(m_counters++);
        const std::string into = numTarget(x);
        const std::string cond = condition(x, 1);
        return "if " + cond + " then " + b + " := " + num(x, 1) + "\n" + into + " := " + into + " + " + b;
      }
      case 8:
      case 9: {
        const int from = (int)below(3), to = from + (int)below(4);
        const std::string i = loopCounter(x, "i");
        Ctx inner = loopCtx(x, to - from + 1, i);
        const std::string body = statements(inner, 1 + (int)below(3));
        leaveLoop(x, inner);
        return "for " + i + " in " + std::to_string(from) + " .. " + std::to_string(to) + " do {\n" + body + "}";
      }
      case 10: {
        const std::string w = loopCounter(x, "w");
        const int turns = (int)below(4);
        Ctx inner = loopCtx(x, turns, w);
        const std::string body = statements(inner, 1 + (int)below(2));
        leaveLoop(x, inner);
        const std::string step = w + " := " + w + " + 1\n";
        if (chance(50)) return w + " := 0\nwhile " + w + " < " + std::to_string(turns) + " do {\n" + body + step + "}";
        return w + " := 0\ndo {\n" + body + step + "} while " + w + " < " + std::to_string(turns);
      }
      case 11:
      case 12: {
        // A call whose answer is kept (or dropped): of a fueled function
        // where one may be called, else of a helper or a closure.
        Type t = chance(30) ? TEXT : NUM;
        std::string c = fueledCall(x, t, 0);
        if (c.empty()) {
          t = NUM;
          c = chance(50) ? closureCall(x, 0) : "";
          if (c.empty()) c = helperCall(x, 0);
        }
        if (c.find('(') == std::string::npos) return numTarget(x) + " := " + c;
        if (chance(20) && c[0] != '(') return c;
        std::vector<Var> vs = varsOf(x, t, true);
        if (x.inFunction && (vs.empty() || chance(30))) return newLocal(x, t) + " := " + c;
        if (vs.empty()) return c;
        const std::string v = pick(vs).name;
        return v + " := " + (t == NUM && chance(50) ? v + " + " + c : c);
      }
      case 13: {
        if (!x.inFunction) return statement(x);
        // A closure over the function's variables, called at once.
        std::vector<Var> vs = varsOf(x, NUM, true);
        const std::string q = "q" + std::to_string(m_counters++);
        std::string def;
        if (!vs.empty() && chance(50)) {
          const std::string v = pick(vs).name;
          def = q + " := function(z) {\n" + v + " := " + v + " + z\nreturn " + v + "\n}";
        } else {
          def = q + " := function(z) : z + " + numVar(x);
        }
        const std::string arg = num(x, 1);
        const std::string into = vs.empty() ? newLocal(x, NUM) : pick(vs).name;
        return def + "\n" + into + " := " + q + "(" + arg + ")";
      }
      case 14: {
        // NaN against itself where the fast way fuses a test and a branch.
        const std::string v = chance(70) ? std::string("nan0") : numVar(x);
        const std::string into = numTarget(x);
        return "if " + v + comparison() + v + " then " + into + " := " + into + " + 1 else " + into + " := " + into +
               " - 1";
      }
      case 15:
        if (x.inFunction && chance(50)) return manyLocals(x);
        return tallExpression(x);
      case 16: {
        // The integers' edges: the minimum by -1, by zero.
        static const std::vector<std::string> kEdges = {
            "(-2147483647 - 1) / (-1)", "(-2147483647 - 1) % (-1)", "7 / 0",     "7 % 0",
            "(-2147483647 - 1) * (-1)", "2147483647 + 1",           "1.5 / 0.0", "(0 - 2147483647 - 1) / (0 - 1)"};
        const std::string into = numTarget(x);
        if (chance(50)) return into + " := " + pick(kEdges);
        const std::string v = numVar(x);
        const std::string op = chance(50) ? " / " : " % ";
        return into + " := " + v + op + (chance(50) ? "0" : "(-1)");
      }
      case 20: {
        const std::string w = paramWrite(x);
        return w.empty() ? statement(x) : w;
      }
      default: {
        static const std::vector<std::string> kOps = {" += ", " -= ", " *= ", " /= ", " %= ", " ^= "};
        const std::string v = numTarget(x);
        const std::string op = pick(kOps);
        return v + op + num(x, 1);
      }
    }
  }

  // ------------------------------------------------------------ the rest of the language
  //
  // As elsewhere, an expression of the maker's own makes at most one
  // choice: the order C++ evaluates operands in is not fixed, and a seed
  // must make the same program in every build.

  std::string richStatement(Ctx& x, uint32_t k) {
    switch (k) {
      case 0: return indexedWrite(x);
      case 1: return vectorWrite(x);
      case 2:
      case 3: return forIn(x);
      case 4: return madeValue(x, false);
      case 5: return closuresInLoop(x);
      case 6: return send(x);
      case 7: return conversion(x);
      case 8: return textWrite(x);
      case 9: return declared(x);
      case 10: {
        const std::string into = numTarget(x);
        return into + " := " + numMember(x, 1);
      }
      default: return madeValue(x, true);
    }
  }

  // The statements without loops or blocks of their own.
  std::string cheapStatement(Ctx& x, uint32_t k) {
    switch (k) {
      case 0: return indexedWrite(x);
      case 1: {
        if (chance(50)) return vectorWrite(x);
        const std::string into = numTarget(x);
        return into + " := " + numMember(x, 2);
      }
      default: return send(x);
    }
  }

  std::string assignOp() {
    static const std::vector<std::string> kOps = {" := ", " += ", " -= ", " *= ", " := ", " %= ", " /= ", " ^= "};
    return pick(kOps);
  }

  std::string oneOf(std::initializer_list<const char*> words) {
    const uint32_t k = below((uint32_t)words.size());
    return *(words.begin() + k);
  }

  // An element of a collection or a map written, by a literal index (one
  // past a collection's end is refused).
  std::string indexedWrite(Ctx& x) {
    std::vector<Var> cs = varsOf(x, COLL, false), ms = varsOf(x, MAP, false);
    std::string target;
    if (!cs.empty() && (ms.empty() || chance(55))) {
      const std::string c = pick(cs).name;
      target = c + "[" + index() + "]";
    } else if (!ms.empty()) {
      const std::string m = pick(ms).name;
      target = m + "[" + mapKey() + "]";
    } else {
      target = numTarget(x);
    }
    const std::string op = assignOp();
    return target + op + num(x, 1);
  }

  // A vector or a quaternion variable written through a member, an index
  // or a native that changes its receiver.
  std::string vectorWrite(Ctx& x) {
    std::vector<Var> vs = varsOf(x, VEC, true), qs = varsOf(x, QUAT, true);
    if (!qs.empty() && (vs.empty() || chance(25))) {
      const std::string q = pick(qs).name;
      switch (below(6)) {
        case 0: {
          const std::string member = q + "." + oneOf({"x", "y", "z", "w"});
          const std::string op = assignOp();
          return member + op + num(x, 2);
        }
        case 1: return q + "." + oneOf({"normalize()", "setIdentity()", "zero()"});
        case 2: return q + " := " + q + " * " + quatArg(x);
        case 3: return q + ".mult(" + quatArg(x) + ")";
        case 4: {
          const std::string axis = vecArg(x);
          return q + ".addRotation(" + axis + ", " + num(x, 2) + ")";
        }
        default: return q + " := " + q + ".invert()";
      }
    }
    if (vs.empty()) return indexedWrite(x);
    const std::string v = pick(vs).name;
    switch (below(7)) {
      case 0:
      case 1: {
        const std::string member = v + "." + oneOf({"x", "y", "z"});
        const std::string op = assignOp();
        return member + op + num(x, 2);
      }
      case 2: {
        const std::string element = v + "[" + oneOf({"1", "2", "3", "3", "0", "4"}) + "]";
        const std::string op = assignOp();
        return element + op + num(x, 2);
      }
      case 3:
        // In place, the receiver the variable itself.
        switch (below(7)) {
          case 0: return v + ".normalize()";
          case 1: return v + ".negate()";
          case 2: return v + ".zero()";
          case 3: return v + ".scaleTo(" + num(x, 2) + ")";
          case 4: return v + ".setNormalTo(" + vecArg(x) + ")";
          case 5: {
            const std::string low = num(x, 2);
            return v + ".clamp(" + low + ", " + num(x, 2) + ")";
          }
          default: {
            const std::string native = v + "." + oneOf({"add", "sub", "cross"});
            const std::string a = vecArg(x);
            return native + "(" + a + ", " + vecArg(x) + ")";
          }
        }
      default: return v + " := " + vecValue(x, 1);
    }
  }

  // A vector: a variable, a literal, or one made of numbers here.
  std::string vecArg(Ctx& x) {
    std::vector<Var> vs = varsOf(x, VEC, false);
    if (!vs.empty() && chance(60)) return pick(vs).name;
    if (chance(50)) return vecLiteral();
    const std::string a = num(x, 3);
    return "#[" + a + ", " + num(x, 3) + ", 1.0]";
  }

  std::string quatArg(Ctx& x) {
    std::vector<Var> qs = varsOf(x, QUAT, false);
    if (!qs.empty() && chance(50)) return pick(qs).name;
    return quatLiteral();
  }

  std::string vecValue(Ctx& x, int depth) {
    switch (below(depth >= 2 ? 2 : 9)) {
      case 0: return vecArg(x);
      case 1: {
        const std::string a = num(x, depth + 1);
        const std::string b = num(x, depth + 1);
        return "#[" + a + ", " + b + ", " + num(x, depth + 1) + "]";
      }
      case 2: {
        const std::string a = vecValue(x, depth + 1);
        const std::string op = oneOf({" + ", " - "});
        return "(" + a + op + vecValue(x, depth + 1) + ")";
      }
      case 3: {
        const std::string a = vecValue(x, depth + 1);
        const std::string op = oneOf({" * ", " * ", " / "});
        return "(" + a + op + num(x, depth + 1) + ")";
      }
      case 4: return "(-" + vecArg(x) + ")";
      case 5: {
        // A native answering a vector, of a variable (which it changes too)
        // or of a literal.
        const std::string receiver = vecArg(x);
        const std::string native = receiver + "." + oneOf({"cross", "add", "sub"});
        const std::string a = vecArg(x);
        return native + "(" + a + ", " + vecArg(x) + ")";
      }
      case 6: {
        const std::string r = vecArg(x);
        if (chance(30)) return r + ".negate()";
        const std::string native = r + "." + oneOf({"rotate(", "inverseRotate("});
        return native + quatArg(x) + ")";
      }
      case 7: return "clone(" + vecArg(x) + ")";
      default: return "(" + num(x, depth + 1) + " as vector)";
    }
  }

  static std::vector<Var> baseColls(const Ctx& x) {
    std::vector<Var> out;
    for (const Var& v : x.vars)
      if (v.type == COLL && !v.joined) out.push_back(v);
    return out;
  }

  // A collection of at most five numbers (or none).
  std::string collValue(Ctx& x, int depth) {
    std::vector<Var> cs = baseColls(x);
    const std::string c = cs.empty() ? collLiteral() : pick(cs).name;
    switch (below(depth >= 2 ? 2 : 9)) {
      case 0: return c;
      case 1: {
        const int n = 1 + (int)below(4);
        std::string s = "#(";
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + num(x, depth + 1);
        return s + ")";
      }
      case 2: return "clone(" + c + ")";
      case 3: {
        const std::string op = oneOf({" * ", " + ", " - ", " / ", " % "});
        return "(" + c + op + num(x, depth + 1) + ")";
      }
      case 4: return "(" + oneOf({"-", "not "}) + c + ")";
      case 5: return "(" + c + " - " + collLiteral() + ")";
      case 6: return "(" + num(x, depth + 1) + " as collection)";
      case 7: {
        std::vector<Var> ms = varsOf(x, MAP, false);
        return ms.empty() ? c : pick(ms).name + ".values";
      }
      default: return "#(" + num(x, depth + 1) + ")";
    }
  }

  // A map of at most the five keys mapKey names.
  std::string mapValue(Ctx& x, int depth) {
    std::vector<Var> ms = varsOf(x, MAP, false);
    const std::string m = ms.empty() ? mapLiteral() : pick(ms).name;
    switch (below(6)) {
      case 0: return m;
      case 1: {
        const std::string a = mapKey();
        const std::string va = num(x, depth + 1);
        const std::string b = mapKey();
        return "#(" + a + " : " + va + ", " + b + " : " + num(x, depth + 1) + ")";
      }
      case 2: return "clone(" + m + ")";
      case 3: {
        const std::string key = mapKey();
        return "(" + m + " + #(" + key + " : " + num(x, depth + 1) + "))";
      }
      case 4: return "(" + m + " - " + mapKey() + ")";
      default: return "#(:)";
    }
  }

  // Where a new value of the type goes: a variable of that type, or a new
  // one (a local in a function, else a top-level variable or the loop's).
  std::string valueTarget(Ctx& x, Type t, bool joined) {
    std::vector<Var> vs;
    for (const Var& v : x.vars)
      if (v.type == t && v.writable && v.joined == joined) vs.push_back(v);
    if (!vs.empty() && chance(60)) return pick(vs).name;
    const std::string name =
        x.inFunction ? (t == TEXT ? "u" : "l") + std::to_string(m_locals++) : (joined ? "j" : "w") + std::to_string(m_counters++);
    x.vars.push_back({name, t, true});
    x.vars.back().joined = joined;
    return name;
  }

  // A collection, a map or a vector made (in a loop, a call, anywhere) and
  // kept; or two collections joined.
  std::string madeValue(Ctx& x, bool join) {
    if (join) {
      std::vector<Var> cs = baseColls(x);
      const std::string a = cs.empty() || chance(30) ? collLiteral() : pick(cs).name;
      const std::string b = cs.empty() || chance(50) ? collValue(x, 2) : pick(cs).name;
      const std::string value = "(" + a + " + " + b + ")";
      return valueTarget(x, COLL, true) + " := " + value;
    }
    switch (below(3)) {
      case 0: {
        const std::string value = collValue(x, 0);
        return valueTarget(x, COLL, false) + " := " + value;
      }
      case 1: {
        const std::string value = mapValue(x, 0);
        return valueTarget(x, MAP, false) + " := " + value;
      }
      default: {
        const std::string value = vecValue(x, 0);
        return valueTarget(x, VEC, false) + " := " + value;
      }
    }
  }

  // A for-in loop over a collection (of a variable, made here, or a map's
  // keys, values or items), a vector, a map or a text: at most ten turns.
  std::string forIn(Ctx& x) {
    std::string source;
    Type element = NUM;
    int turns = 10;
    std::vector<Var> cs = varsOf(x, COLL, false), ms = varsOf(x, MAP, false), vs = varsOf(x, VEC, false);
    const uint32_t k = below(7);
    if (k < 2 && !cs.empty()) {
      source = pick(cs).name;
    } else if (k < 3) {
      source = collValue(x, 1);
    } else if (k == 3 && !ms.empty()) {
      const std::string m = pick(ms).name;
      const std::string part = oneOf({".keys", ".values", ".items", ""});
      source = m + part;
      element = part == ".values" || part.empty() ? NUM : ANY;
      turns = 5;
    } else if (k < 5) {
      source = vs.empty() ? vecLiteral() : pick(vs).name;
      turns = 3;
    } else if (k == 5) {
      source = oneOf({"\"xy\"", "\"abc\"", "\"\""});
      element = TEXT;
      turns = 3;
    } else {
      source = "#(1, \"a\", #(2, 3), 2.5)";
      element = ANY;
      turns = 4;
    }
    const std::string e = loopCounter(x, "e");
    Ctx inner = loopCtx(x, turns, e);
    // Writing the element changes no turn.
    inner.vars.back().type = element;
    inner.vars.back().writable = element == NUM && chance(50);
    const std::string body = statements(inner, 1 + (int)below(3));
    leaveLoop(x, inner);
    return "for " + e + " in " + source + " do {\n" + body + "}";
  }

  // Functions made on every turn of a loop, each over that turn's counter:
  // called in the turn, or kept in a collection and one called after.
  std::string closuresInLoop(Ctx& x) {
    const int turns = 1 + (int)below(3);
    const std::string i = loopCounter(x, "i");
    Ctx inner = loopCtx(x, turns, i);
    Ctx body = inner;
    body.fueled = false;
    body.topFuel = -1;
    body.vars.push_back({"z", NUM, true, true});
    const std::string made = "function(z) : " + num(body, 1);
    const std::string into = numTarget(x);
    const std::string range = " in 1 .. " + std::to_string(turns) + " do {\n";
    if (chance(50)) {
      const std::string q = "q" + std::to_string(m_counters++);
      const std::string arg = num(inner, 1);
      leaveLoop(x, inner);
      return "for " + i + range + q + " := " + made + "\n" + into + " := " + into + " + " + q + "(" + arg + ")\n}";
    }
    leaveLoop(x, inner);
    const std::string kept = (x.inFunction ? "lf" : "fl") + std::to_string(m_counters++);
    const std::string one = "fq" + std::to_string(m_counters++);
    const std::string arg = num(x, 1);
    const std::string at = std::to_string(1 + below((uint32_t)turns));
    std::string room = "#(0";
    for (int k = 1; k < turns; ++k) room += ", 0";
    return kept + " := " + room + ")\nfor " + i + range + kept + "[" + i + "] := " + made + "\n}\n" + one + " := " +
           kept + "[" + at + "]\n" + into + " := " + into + " + " + one + "(" + arg + ")";
  }

  // A message sent without a receiver: a note (its answer kept or not), or
  // a hit that runs the rules listening for its key.
  std::string send(Ctx& x) {
    if (!m_rules.empty() && !x.inRule && chance(45)) {
      const std::string value = num(x, 2);
      return "hit(" + value + ", " + std::to_string(1 + below(4)) + ")";
    }
    std::string args;
    const int n = (int)below(4);
    for (int i = 0; i < n; ++i) args += (i ? ", " : "") + noteArgument(x);
    const std::string note = "note(" + args + ")";
    if (chance(50)) return note;
    const std::string into = numTarget(x);
    return into + oneOf({" := ", " += "}) + note;
  }

  // Anything a note may carry.
  std::string noteArgument(Ctx& x) {
    std::vector<Var> other;
    for (const Var& v : x.vars)
      if (v.type != NUM && v.type != TEXT) other.push_back(v);
    switch (below(4)) {
      case 0: return num(x, 2);
      case 1: return text(x, 2, false);
      default: return other.empty() ? numVar(x) : pick(other).name;
    }
  }

  // A value converted to another kind.
  std::string conversion(Ctx& x) {
    switch (below(5)) {
      case 0:
      case 1: {
        const std::string kind = oneOf({"int", "float", "bool", "int"});
        const std::string value = chance(70) ? num(x, 1) : text(x, 2, true);
        return numTarget(x) + " := (" + value + " as " + kind + ")";
      }
      case 2: {
        std::vector<Var> ts = varsOf(x, TEXT, true);
        const std::string value = chance(70) ? num(x, 1) : collValue(x, 2);
        if (ts.empty()) return numTarget(x) + " := ((" + value + " as string) as float)";
        return pick(ts).name + " := (" + value + " as string)";
      }
      case 3: {
        const std::string value = num(x, 2);
        return valueTarget(x, COLL, false) + " := (" + value + " as collection)";
      }
      default: {
        const std::string value = num(x, 2);
        return valueTarget(x, VEC, false) + " := (" + value + " as vector)";
      }
    }
  }

  // A text indexed, written by index, cut or repeated (each a short piece
  // at most longer).
  std::string textWrite(Ctx& x) {
    std::vector<Var> ts = varsOf(x, TEXT, true);
    if (ts.empty()) return conversion(x);
    const std::string t = pick(ts).name;
    switch (below(4)) {
      case 0: {
        const std::string at = index();
        return t + "[" + at + "] := " + textLiteral();
      }
      case 1: {
        const std::string into = pick(ts).name;
        return into + " := (" + t + " - " + textLiteral() + ")";
      }
      case 2: {
        const std::string piece = textLiteral();
        return t + " := " + t + " + (" + piece + " * " + std::to_string(below(3)) + ")";
      }
      default: return t + " := " + text(x, 1, true);
    }
  }

  // A new name declared, given a value or not.
  std::string declared(Ctx& x) {
    const std::string name = x.inFunction ? "l" + std::to_string(m_locals++) : "dc" + std::to_string(m_counters++);
    if (chance(20)) {
      x.vars.push_back({name, NUM, true});
      return "declare " + name;
    }
    const std::string value = num(x, 1);
    x.vars.push_back({name, NUM, true});
    return "declare " + name + " := " + value;
  }

  // A number read through a member, an index or a native.
  std::string numMember(Ctx& x, int depth) {
    std::vector<Var> cs = varsOf(x, COLL, false), ms = varsOf(x, MAP, false), ts = varsOf(x, TEXT, false),
                     vs = varsOf(x, VEC, false), qs = varsOf(x, QUAT, false), ns = varsOf(x, NUM, false);
    const uint32_t k = below(12);
    if (k == 0 && !cs.empty()) return pick(cs).name + ".count";
    if (k == 1 && !cs.empty()) {
      const std::string c = pick(cs).name;
      return c + ".locate(" + num(x, depth + 1) + ")";
    }
    if (k == 2 && !ms.empty()) {
      const std::string m = pick(ms).name;
      return m + oneOf({".count", ".keys.count", ".items.count"});
    }
    if (k == 3 && !ts.empty()) return pick(ts).name + ".count";
    if (k == 8 && !m_rules.empty()) {
      const std::string r = pick(m_rules).name;
      return r + oneOf({".execution", ".enabled"});
    }
    if (k == 11 && !ns.empty()) {
      // A member a number does not have (reported).
      const std::string n = pick(ns).name;
      return n + oneOf({".count", ".x"});
    }
    switch (k) {
      case 5:
      case 6: {
        const std::string v = vecArg(x);
        switch (below(6)) {
          case 0: return v + ".length()";
          case 1: return v + ".lengthSquared()";
          case 2: return v + ".isZero()";
          case 3: return v + ".dot(" + vecArg(x) + ")";
          case 4: return v + ".distanceTo(" + vecArg(x) + ")";
          default: return "(" + v + " * " + vecArg(x) + ")";
        }
      }
      case 7: {
        const std::string q = qs.empty() ? quatLiteral() : pick(qs).name;
        return q + oneOf({".w", ".modulus()", ".angle()", ".isIdentity()", "[4]"});
      }
      case 9: {
        const std::string a = num(x, depth + 1);
        const std::string b = num(x, depth + 1);
        return "#(" + a + ", " + b + ")[" + index() + "]";
      }
      case 10: {
        const std::string key = mapKey();
        const std::string value = num(x, depth + 1);
        return "#(" + key + " : " + value + ")[" + mapKey() + "]";
      }
      default: {
        const std::string v = vs.empty() ? vecLiteral() : pick(vs).name;
        return v + oneOf({".x", ".y", ".z", "[1]", "[3]", "[0]"});
      }
    }
  }

  // A parameter given by value written in place, then an instruction the
  // fast way leaves to the general way (a report) while the frame stands:
  // the caller's variable keeps its value. Empty without such a parameter.
  std::string paramWrite(Ctx& x) {
    std::vector<Var> ps;
    for (const Var& v : x.vars)
      if (v.copied && v.type == NUM) ps.push_back(v);
    if (ps.empty()) return "";
    const std::string p = pick(ps).name;
    std::string write;
    switch (below(4)) {
      case 0: write = p + " := " + p + " + 1"; break;
      case 1: write = p + (chance(50) ? " *= " : " -= ") + num(x, 2); break;
      case 2: write = p + " := " + num(x, 1); break;
      default: write = p + " += " + p; break;
    }
    std::vector<std::string> general = {"(7 / 0)", "(" + p + " % 0)", "nosuch(" + p + ")"};
    for (const Var& v : x.vars)
      if (v.type == COLL || v.type == MAP) general.push_back(v.name + "[9]");
    return write + "\nn0 := n0 + " + pick(general);
  }

  std::string manyLocals(Ctx& x) {
    const int n = 20 + (int)below(30);
    std::string out;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      std::string e;
      if (names.empty())
        e = num(x, 2);
      else if (names.size() > 2 && chance(30))
        e = pick(names) + " * 2 - " + names.back();
      else
        e = pick(names) + " + " + std::to_string(i);
      const std::string l = newLocal(x, NUM);
      out += l + " := " + e + "\n";
      names.push_back(l);
    }
    const std::string into = numTarget(x);
    return out + into + " := " + pick(names) + " + " + names.back();
  }

  // A sum nested deeper than the registers the fast way keeps.
  std::string tallExpression(Ctx& x) {
    const int n = 30 + (int)below(10);
    std::string e = numVar(x);
    for (int i = 0; i < n; ++i) {
      const std::string v = numVar(x);
      e = "(" + v + (chance(70) ? " + " : " - ") + e + ")";
    }
    const std::string into = numTarget(x);
    return into + " := " + e;
  }

  // ------------------------------------------------------------ top level

  // A fork: its body runs at once as an execution of its own, over the
  // top-level variables; the execution kept, and now and then its
  // "terminated" event.
  std::string fork(Ctx& x) {
    if (chance(25)) {
      Ctx body = functionCtx(false, NUM);
      return "fork " + send(body);
    }
    const std::string name = "xf" + std::to_string(m_counters++);
    Ctx body = functionCtx(false, NUM);
    const std::string work = statements(body, 1 + (int)below(3));
    std::string out = name + " := fork {\n" + work + "}";
    if (chance(50)) {
      const std::string ev = "ev" + std::to_string(m_counters++);
      const std::string into = numTarget(x);
      out += "\n" + ev + " := " + name + " terminated\n" + into + " := " + ev + "." + oneOf({"time", "duration"});
    }
    return out;
  }

  // An event of a message, with patterns binding a variable or testing a
  // value; one of its members read.
  std::string event(Ctx& x) {
    const std::string ev = "ev" + std::to_string(m_counters++);
    std::string made;
    switch (below(4)) {
      case 0: made = ev + " := event note"; break;
      case 1: {
        const std::string bound = "pb" + std::to_string(m_counters++);
        made = ev + " := event note(" + bound + "?, " + num(x, 2) + ")";
        break;
      }
      case 2: made = ev + " := event hit(?, " + num(x, 2) + ")"; break;
      default: made = ev + " := (event note(" + num(x, 2) + ") terminated)"; break;
    }
    const std::string into = numTarget(x);
    return made + "\n" + into + " := " + ev + "." + oneOf({"time", "duration", "startTime", "endTime", "count"});
  }

  // The most fuel a top-level call may pass when loops run it mul times.
  int topFuel(int mul) const {
    int fuel = 0;
    long long calls = 1;
    while (fuel < 12) {
      calls *= m_fanOut + 1;
      if (calls * mul > kCallLimit) break;
      ++fuel;
    }
    return fuel;
  }

  std::string topStatement() {
    Ctx x;
    x.vars = m_top;
    x.topFuel = topFuel(1);
    switch (below(23)) {
      case 0:
      case 1: {
        // Calls repeated from one site in a loop.
        const int turns = 2 + (int)below(4);
        const std::string i = loopCounter(x, "i");
        Ctx inner = loopCtx(x, turns, i);
        std::string body;
        const int n = 1 + (int)below(2);
        for (int k = 0; k < n; ++k) {
          std::string c = chance(30) ? closureCall(inner, 1) : fueledCall(inner, NUM, 1);
          if (c.empty()) c = helperCall(inner, 1);
          const std::string v = numTarget(inner);
          body += v + " := " + v + " + " + c + "\n";
        }
        if (chance(40)) body += statement(inner) + "\n";
        return "for " + i + " in 1 .. " + std::to_string(turns) + " do {\n" + body + "}";
      }
      case 2: {
        // Another body of the same branch, or a branch of another arity
        // added to the function.
        if (m_fueled.empty()) return statement(x);
        const Fueled& f = pick(m_fueled);
        return f.name + " := " + pick(f.bodies);
      }
      case 3: {
        // An alias holds the same function: what is assigned to it is the
        // function's too. (Of a function declared before the top-level
        // work: a name not yet declared is no value.)
        std::vector<const Fueled*> declared;
        for (const Fueled& f : m_fueled)
          if (f.placeholder) declared.push_back(&f);
        if (declared.empty()) return statement(x);
        const Fueled& f = *pick(declared);
        const std::string alias = "al" + std::to_string(m_aliases++);
        std::string s = alias + " := " + f.name + "\n";
        std::string call = fueledCall(x, f.result, 1, &f);
        if (!call.empty()) {
          const size_t at = call.find(f.name + "(");
          call.replace(at, f.name.size(), alias);
          s += (f.result == TEXT ? "s0" : "n0") + std::string(" := ") + call + "\n";
        }
        return s + alias + " := " + pick(f.bodies);
      }
      case 4:
      case 5: {
        if (m_deep.empty()) return statement(x);
        const Deep& d = pick(m_deep);
        static const std::vector<int> kDepths = {15,  16,  17,  31,  32,   33,   63,   64,   65,   127,  128, 129,
                                                 255, 256, 257, 511, 512,  513,  1023, 1024, 1025, 2047, 2048,
                                                 2049, 300, 3000};
        const std::string depth = std::to_string(pick(kDepths));
        if (d.second == TEXT) {
          std::vector<Var> ts = varsOf(x, TEXT, true);
          const std::string into = pick(ts).name;
          return into + " := " + d.name + "(" + depth + ", " + textLiteral() + ")";
        }
        const std::string into = numTarget(x);
        return into + " := " + d.name + "(" + depth + ", " + (chance(50) ? into : value(x, 2)) + ")";
      }
      case 6: {
        if (m_closures.empty()) return statement(x);
        const Closure& k = pick(m_closures);
        std::vector<Maker> ms;
        for (const Maker& m : m_makers)
          if (m.closureArity == k.arity) ms.push_back(m);
        const Maker& m = pick(ms);
        const std::string a = num(x, 2);
        return k.name + " := " + m.name + "(" + a + ", " + num(x, 2) + ")";
      }
      case 7: {
        // A call of what is not a function, or of a branch the function
        // lacks.
        if (chance(50) || m_fueled.empty())
          return "n0 := " + reported(pick(varsOf(x, NUM, false)).name + "(1)", NUM);
        const Fueled& f = pick(m_fueled);
        const std::string call = f.name + "(" + (chance(50) ? "" : "1, 2, 3, 4, 5, 6") + ")";
        return (f.result == TEXT ? "s0" : "n0") + std::string(" := ") + reported(call, f.result);
      }
      case 16:
        // A wait; the run goes on once woken, its stack as it was.
        return "pause(" + oneOf({"0", "0.5", "0"}) + ")";
      case 17: return fork(x);
      case 18: return event(x);
      case 19: {
        // An engine object by its name (none here: reported).
        const std::string ob = "ob" + std::to_string(m_counters++);
        const std::string type = oneOf({"Zone", "Mesh", "Clip"});
        return ob + " := " + type + "(" + (chance(70) ? text(x, 2, false) : num(x, 2)) + ")";
      }
      case 20:
      case 21: {
        if (m_rules.empty()) return statement(x);
        const std::string r = pick(m_rules).name;
        switch (below(4)) {
          case 0: return r + ".enabled := " + oneOf({"true", "false", "true"});
          case 1: return r + ".executionMaximum := " + std::to_string(1 + below(4));
          case 2: return r + ".execution := " + std::to_string(below(3));
          default: {
            const std::string value = num(x, 2);
            return "hit(" + value + ", " + std::to_string(1 + below(4)) + ")";
          }
        }
      }
      default: return statement(x);
    }
  }

  Choices& m_c;
  std::vector<Var> m_top;
  std::vector<std::string> m_head;  // the prelude
  std::vector<std::string> m_defs;  // helpers, placeholders, deep functions, makers
  std::vector<Helper> m_helpers;
  std::vector<Aliaser> m_aliasers;
  std::vector<Fueled> m_fueled;
  std::vector<Deep> m_deep;
  std::vector<Closure> m_closures;
  std::vector<Maker> m_makers;
  std::vector<RuleVar> m_rules;
  int m_fanOut = 0;
  int m_locals = 0;
  int m_counters = 0;
  int m_aliases = 0;
};

}  // namespace ruleprograms
