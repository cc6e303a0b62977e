// Random token streams for comparing a text language's parser with one that
// bison generates from the same productions: streams valid and damaged,
// rendered as text for the parser and as token names for the oracle, and
// the oracle built and run over them.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/tools.h"

namespace parsertest {

class TokenStreams {
public:
  struct Tok {
    std::string kind;
    std::string value;
  };

  explicit TokenStreams(unsigned seed) : m_random(seed) {}
  virtual ~TokenStreams() {}

  std::vector<Tok> valid() {
    m_out.clear();
    generate();
    return m_out;
  }

  // A valid stream with one token dropped, replaced or inserted.
  std::vector<Tok> damaged() {
    std::vector<Tok> t = valid();
    const size_t at = m_random() % (t.size() + 1);
    const int how = pick(3);
    if (how == 0 && at < t.size()) {
      t.erase(t.begin() + (long)at);
    } else if (how == 1 && at < t.size()) {
      t[at] = anyToken();
    } else {
      t.insert(t.begin() + (long)at, anyToken());
    }
    return t;
  }

  // Names and numbers as written, strings quoted, the rest spelled by the
  // language; blanks or line feeds between.
  std::string text(const std::vector<Tok>& tokens) {
    std::string out;
    for (const Tok& t : tokens) {
      std::string word;
      if (t.kind == "NAME" || t.kind == "IDENTIFIER" || t.kind == "NUMBER") {
        word = t.value;
      } else if (t.kind == "STRING") {
        word = "\"" + t.value + "\"";
      } else {
        word = spelling(t.kind);
      }
      out += (out.empty() ? "" : pick(5) == 0 ? "\n" : " ") + word;
    }
    return out;
  }

  static std::string oracleLine(const std::vector<Tok>& tokens) {
    std::string out;
    for (const Tok& t : tokens) out += (out.empty() ? "" : " ") + t.kind + (t.value.empty() ? "" : ":" + t.value);
    return out;
  }

protected:
  virtual void generate() = 0;
  virtual Tok anyToken() = 0;
  virtual std::string spelling(const std::string& kind) = 0;

  int pick(int n) { return (int)(m_random() % (unsigned)n); }
  void put(const std::string& kind, const std::string& value = "") { m_out.push_back({kind, value}); }

  std::mt19937 m_random;
  std::vector<Tok> m_out;
};

// Builds the oracle from tests/<grammar> with bison and runs it
// over one line per stream. Its output lines, or false with the build's
// messages in log.
inline bool runOracle(const char* grammar, const std::vector<std::vector<TokenStreams::Tok>>& streams,
                      std::vector<std::string>* lines, std::string* log) {
  std::string dir = ::testing::TempDir() + "oracleXXXXXX";
  if (!mkdtemp(&dir[0])) return false;
  const std::string source = std::string(ZY_SOURCE_DIR) + "/tests/" + grammar;
  *log = commandOutput("bison -o " + dir + "/oracle.cpp " + source + " 2>&1 && c++ -O1 -o " + dir + "/oracle " + dir +
                       "/oracle.cpp 2>&1 && echo built");
  const bool built = log->find("built") != std::string::npos;
  if (built) {
    {
      std::ofstream input(dir + "/input.txt");
      for (const auto& s : streams) input << TokenStreams::oracleLine(s) << "\n";
    }
    std::istringstream output(commandOutput(dir + "/oracle < " + dir + "/input.txt"));
    for (std::string line; std::getline(output, line);) lines->push_back(line);
  }
  commandOutput("rm -rf " + dir);
  return built;
}

}  // namespace parsertest
