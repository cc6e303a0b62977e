// URL parsing and resolution against the examples of RFC 2396 Appendix C,
// with Python's urllib.parse.urljoin as a second oracle; where the two
// standards (or this resolver) deliberately differ the case says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "net/url.h"
#include "support/allocsweep.h"
#include "utils/result.h"

namespace {

std::vector<std::string> pythonUrljoin(const std::string& base, const std::vector<std::string>& refs) {
  std::string script = "import sys, urllib.parse\nfor line in sys.stdin.read().split('\\n')[:-1]:\n"
                       "    print(urllib.parse.urljoin('" + base + "', line))\n";
  char scriptPath[] = "/tmp/zyurljoinXXXXXX";
  const int fd = mkstemp(scriptPath);
  EXPECT_GE(fd, 0);
  FILE* s = fdopen(fd, "w");
  std::fputs(script.c_str(), s);
  std::fclose(s);
  char inputPath[] = "/tmp/zyurlrefsXXXXXX";
  const int in = mkstemp(inputPath);
  FILE* i = fdopen(in, "w");
  for (const std::string& r : refs) std::fprintf(i, "%s\n", r.c_str());
  std::fclose(i);
  const std::string cmd = std::string("python3 ") + scriptPath + " < " + inputPath;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << "python3 is needed (scripts/setup.sh)";
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = p ? pclose(p) : -1;
  EXPECT_EQ(rc, 0) << "python3 failed";
  std::remove(scriptPath);
  std::remove(inputPath);
  std::vector<std::string> lines;
  std::istringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

struct Example {
  const char* reference;
  const char* rfc2396;
  // Why Python's (RFC 3986) answer differs, or null when it agrees.
  const char* pythonDiffers;
};

const Example kExamples[] = {
    {"g:h", "g:h", nullptr},
    {"g", "http://a/b/c/g", nullptr},
    {"./g", "http://a/b/c/g", nullptr},
    {"g/", "http://a/b/c/g/", nullptr},
    {"/g", "http://a/g", nullptr},
    {"//g", "http://g", nullptr},
    {"?y", "http://a/b/c/?y", "RFC 3986 keeps the base path for a query-only reference"},
    {"g?y", "http://a/b/c/g?y", nullptr},
    {"g#s", "http://a/b/c/g#s", nullptr},
    {"g?y#s", "http://a/b/c/g?y#s", nullptr},
    {";x", "http://a/b/c/;x", nullptr},
    {"g;x", "http://a/b/c/g;x", nullptr},
    {"g;x?y#s", "http://a/b/c/g;x?y#s", nullptr},
    {".", "http://a/b/c/", nullptr},
    {"./", "http://a/b/c/", nullptr},
    {"..", "http://a/b/", nullptr},
    {"../", "http://a/b/", nullptr},
    {"../g", "http://a/b/g", nullptr},
    {"../..", "http://a/", nullptr},
    {"../../", "http://a/", nullptr},
    {"../../g", "http://a/g", nullptr},
    {"../../../g", "http://a/../g", "RFC 3986 drops '..' above the root"},
    {"../../../../g", "http://a/../../g", "RFC 3986 drops '..' above the root"},
    {"/./g", "http://a/./g", "RFC 3986 removes dot segments of absolute paths"},
    {"/../g", "http://a/../g", "RFC 3986 removes dot segments of absolute paths"},
    {"g.", "http://a/b/c/g.", nullptr},
    {".g", "http://a/b/c/.g", nullptr},
    {"g..", "http://a/b/c/g..", nullptr},
    {"..g", "http://a/b/c/..g", nullptr},
    {"./../g", "http://a/b/g", nullptr},
    {"./g/.", "http://a/b/c/g/", nullptr},
    {"g/./h", "http://a/b/c/g/h", nullptr},
    {"g/../h", "http://a/b/c/h", nullptr},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y", nullptr},
    {"g;x=1/../y", "http://a/b/c/y", nullptr},
    {"g?y/./x", "http://a/b/c/g?y/./x", nullptr},
    {"g?y/../x", "http://a/b/c/g?y/../x", nullptr},
    {"g#s/./x", "http://a/b/c/g#s/./x", nullptr},
    {"g#s/../x", "http://a/b/c/g#s/../x", nullptr},
    {"http:g", "http:g", "Python resolves a same-scheme relative reference"},
};

TEST(Url, ResolvesTheRfc2396ExamplesAndAgreesWithPython) {
  const char* base = "http://a/b/c/d;p?q";
  Net::URL baseUrl;
  baseUrl.parse(base);
  std::vector<std::string> refs;
  for (const Example& e : kExamples) refs.push_back(e.reference);
  const std::vector<std::string> python = pythonUrljoin(base, refs);
  ASSERT_EQ(python.size(), refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    const Example& e = kExamples[i];
    Net::URL u;
    u.resolve(baseUrl, e.reference);
    EXPECT_STREQ(u.text(), e.rfc2396) << e.reference;
    if (e.pythonDiffers)
      EXPECT_NE(python[i], u.text()) << e.reference << ": " << e.pythonDiffers;
    else
      EXPECT_EQ(python[i], u.text()) << e.reference;
  }
}

TEST(Url, DeliberateDifferencesFromBothStandards) {
  Net::URL base;
  base.parse("http://a/b/c/d;p?q");
  // A reference without a path resolves against the directory: the base's
  // file name and query are not kept.
  Net::URL u;
  u.resolve(base, "");
  EXPECT_STREQ(u.text(), "http://a/b/c/");
  u.resolve(base, "#s");
  EXPECT_STREQ(u.text(), "http://a/b/c/#s");
  // A relative file reference drops the base's authority.
  Net::URL fileBase;
  fileBase.parse("file://data/a.png");
  u.resolve(fileBase, "b.png");
  EXPECT_STREQ(u.text(), "file:///b.png");
}

TEST(Url, ParsesFileAndServerUrls) {
  Net::URL u;
  u.parse("data/a.png");
  EXPECT_STREQ(u.scheme(), "file");
  EXPECT_STREQ(u.rest(), "//data/a.png");
  EXPECT_STREQ(u.authority(), "data");
  EXPECT_STREQ(u.path(), "/a.png");
  EXPECT_STREQ(u.text(), "file://data/a.png");

  u.parse("http://joe:secret@example.com:8080/x/y.html?a=1&b=2#frag");
  EXPECT_STREQ(u.scheme(), "http");
  EXPECT_STREQ(u.user(), "joe");
  EXPECT_STREQ(u.password(), "secret");
  EXPECT_STREQ(u.host(), "example.com");
  EXPECT_STREQ(u.portText(), "8080");
  EXPECT_EQ(u.port(), 8080);
  EXPECT_STREQ(u.path(), "/x/y.html");
  EXPECT_STREQ(u.query(), "a=1&b=2");
  EXPECT_STREQ(u.fragment(), "frag");
  EXPECT_TRUE(u.hasQuery());
  EXPECT_TRUE(u.hasFragment());
  EXPECT_STREQ(u.directory().cStr(), "/x/");
  EXPECT_STREQ(u.text(), "http://joe:secret@example.com:8080/x/y.html?a=1&b=2#frag");

  // A ':' after the '@' is the port's, not a password's.
  u.parse("ftp://anon@host:21/pub");
  EXPECT_STREQ(u.user(), "anon");
  EXPECT_STREQ(u.password(), "");
  EXPECT_STREQ(u.host(), "host");
  EXPECT_EQ(u.port(), 21);

  // The scheme is matched ignoring case; the file path is not split.
  u.parse("FILE:host0:dir/x.txt");
  EXPECT_STREQ(u.scheme(), "FILE");
  EXPECT_STREQ(u.path(), "host0:dir/x.txt");
  EXPECT_STREQ(u.authority(), "");
  u.parse("RTSP://h/p");
  EXPECT_STREQ(u.host(), "h");
  EXPECT_STREQ(u.path(), "/p");

  // Unknown schemes keep only the rest.
  u.parse("mailto:joe@example.com");
  EXPECT_STREQ(u.rest(), "joe@example.com");
  EXPECT_STREQ(u.user(), "");
  EXPECT_STREQ(u.path(), "");

  // A separator at the very end leaves its part absent (the flag is clear
  // even after a parse that set it).
  u.parse("http://h/p?q#f");
  u.parse("http://h/p?#");
  EXPECT_FALSE(u.hasQuery());
  EXPECT_FALSE(u.hasFragment());
  EXPECT_STREQ(u.text(), "http://h/p?");
  Net::URL fresh;
  EXPECT_FALSE(fresh.hasQuery());
  EXPECT_FALSE(fresh.hasFragment());
}

TEST(Url, ResolvesFileAndServerRelativePaths) {
  Net::URL base, u;
  base.parse("http://h:1/x/y/z.png");
  u.resolve(base, "../b.png");
  EXPECT_STREQ(u.text(), "http://h:1/x/b.png");
  EXPECT_STREQ(u.path(), "/x/b.png");
  EXPECT_STREQ(u.host(), "h");
  base.parse("file:///d/e.txt");
  u.resolve(base, "./c");
  EXPECT_STREQ(u.text(), "file:///d/c");
  base.parse("file:host0:dir/e.txt");
  u.resolve(base, "f.txt");
  EXPECT_STREQ(u.text(), "file:///host0:dir/f.txt");
}

TEST(Url, OddTextNeverBreaksTheParser) {
  const char* texts[] = {"", ":", "#", "?", "@", "//", "http:", "http://", "http://@", "http://:", "http://@:/",
                         "http://u:p:q@h:1:2/?#", "file://", "file:", "ftp://[::1]:21/x", "\x01\x7f\xff:%%",
                         "a:b:c#d#e?f", "http://h/%00/../..", "..", "/..", "../../..", "./././."};
  for (const char* t : texts) {
    Net::URL u, r;
    u.parse(t);
    EXPECT_NE(u.text(), nullptr);
    r.resolve(u, t);
    r.resolve(u, "../x/./y");
    EXPECT_NE(r.text(), nullptr);
  }
  Net::URL u;
  u.parse("http://u:p:q@h:1:2/?#");
  EXPECT_STREQ(u.user(), "u");
  EXPECT_STREQ(u.password(), "p:q");
  EXPECT_STREQ(u.portText(), "1:2");
  EXPECT_EQ(u.port(), 1);
  u.parse("http://h:abc/");
  EXPECT_EQ(u.port(), 0);
}

TEST(Url, RemovesDotSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/a/./b/.", "/a/b/"},
      {"a/..", ""},                 {"../a", "../a"},                 {"/a/b/../../..", "/.."},
      {"a//../b", "a//../b"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(Net::URL::removeDotSegments(c.in).cStr(), c.out) << c.in;
}

// With each request refused in turn the path comes back with its dot
// segments removed, or as given: never with a segment or a slash lost.
TEST(Url, DotSegmentsRemovedOrThePathAsGiven) {
  String path;
  {
    const allocsweep::Unrefused setUp;
    path = String("/a/b/c/./../../g/h/../i");
  }
  allocsweep::sweep("dot segments", [&](const allocsweep::Run& run) {
    const String out = Net::URL::removeDotSegments(path);
    run.recover();
    const std::string got = out.cStr();
    EXPECT_TRUE(got == "/a/g/i" || got == path.cStr()) << got;
  });
}

class ProbeProtocol : public Net::Protocol {
public:
  explicit ProbeProtocol(const char* scheme) : Net::Protocol(scheme) {}
  void notify(const Net::URL&) override {}
  ZyResult createHandler(Net::URLHandler**) override { return ZY_E_FAIL; }
};

// A protocol made with each request refused in turn is found under its
// whole scheme, or out of memory is raised. (A refused entry was dropped
// and nothing said.)
TEST(Url, AProtocolIsListedOrTheRefusalRaised) {
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's error entry, made first
  allocsweep::sweep("protocol listed", [&](const allocsweep::Run& run) {
    Utils::clearLastError();
    ProbeProtocol probe("zyprobe");
    run.recover();
    if (Net::Protocol::find("zyprobe", 0, nullptr) != &probe) {
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY) << "a protocol left unlisted and nothing said";
    }
    Net::Protocol::unregisterProtocol("zyprobe", &probe);
  });
}

}  // namespace
