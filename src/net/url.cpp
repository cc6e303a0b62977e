/*
 * Splits URL text into its parts, resolves relative references and keeps the list of protocols.
 * parse cuts off the fragment and the scheme, passes the rest to the file or server splitter and
 * rebuilds the full text from the pieces. resolve does not fill parts itself: it puts an absolute
 * text together and gives that to parse. Protocols enter themselves in a shared list when
 * constructed, and find searches it by scheme.
 */
#include "net/url.h"

#include <new>

#include <cstdlib>

#include "utils/allocator.h"
#include "utils/result.h"

namespace Net {

namespace {

struct ProtocolEntry {
  String scheme;
  Protocol* protocol;
  // Entries are equal only when they are the same element; scheme and protocol are not compared.
  bool operator==(const ProtocolEntry& other) const { return this == &other; }
};

// A plain null pointer is ready before any constructor runs, so static protocol objects in other
// files can register in any order. The first registration makes the list, which does not own the
// protocols.
Utils::Vector<ProtocolEntry>* s_protocols = nullptr;

// The end is exclusive. A range past the end is shortened, and an empty or reversed one gives an
// empty string.
String sub(const String& s, u32 from, u32 to) {
  if (to > s.length()) to = s.length();
  if (from >= to) return String("");
  return String(s.cStr() + from, to - from);
}

bool isOneOf(const String& scheme, const char* a, const char* b, const char* c) {
  return scheme.compareNoCaseCString(a) == 0 || scheme.compareNoCaseCString(b) == 0 ||
         scheme.compareNoCaseCString(c) == 0;
}

}  // namespace

// URL

void URL::clear() {
  m_text = "";
  m_authority = "";
  m_scheme = "";
  m_rest = "";
  m_user = "";
  m_password = "";
  m_host = "";
  m_port = "";
  m_path = "";
  m_fragment = "";
  m_fragmentPresent = 0;
  m_query = "";
  m_queryPresent = 0;
}

// "a?b" gives "a", "b" and present 1; "a?" gives "a", an empty tail and present 0, so a separator
// with nothing behind it counts as absent.
void URL::splitAt(const String& text, char c, String& head, String& tail, int& present) {
  const s32 at = text.findCharFrom(c, 0);
  if (at < 0) {
    head = text;
    tail = "";
    present = 0;
    return;
  }
  head = sub(text, 0, u32(at));
  if (u32(at) + 1 < text.length()) {
    tail = sub(text, u32(at) + 1, text.length());
    present = 1;
  } else {
    tail = "";
    present = 0;
  }
}

void URL::parse(const char* text) {
  // The steps below set only the parts they find, so those of an earlier URL must go first.
  clear();
  String remaining;
  // The fragment is cut first, so that a colon in it is not taken for the end of a scheme.
  splitAt(String(text ? text : ""), '#', remaining, m_fragment, m_fragmentPresent);
  const s32 colon = remaining.findCharFrom(':', 0);
  if (colon >= 0) {
    m_scheme = sub(remaining, 0, u32(colon));
    m_rest = sub(remaining, u32(colon) + 1, remaining.length());
  } else {
    m_scheme = "file";
    // "/a/b.txt" becomes "///a/b.txt", which parseFilePath reads as an empty authority and the
    // path "/a/b.txt".
    m_rest = String::concatCStringLeft("//", remaining);
  }
  // Any other scheme keeps only its scheme, rest and fragment; authority, host and path stay
  // empty.
  if (isOneOf(m_scheme, "http", "rtsp", "ftp"))
    parseServerPath();
  else if (m_scheme.compareNoCaseCString("file") == 0)
    parseFilePath();
  m_text = m_scheme;
  m_text.appendChar(':');
  m_text += m_rest;
  if (m_fragmentPresent) {
    m_text.appendChar('#');
    m_text += m_fragment;
  }
}

void URL::parseFilePath() {
  // Without "//" the whole rest is the path, as in "file:a/b.txt". A question mark is not split
  // off for this scheme.
  if (!m_rest.startsWithChars("//")) {
    m_path = m_rest;
    return;
  }
  const s32 slash = m_rest.findCharFrom('/', 2);
  if (slash >= 0) {
    m_authority = sub(m_rest, 2, u32(slash));
    m_path = sub(m_rest, u32(slash), m_rest.length());
  } else {
    m_authority = sub(m_rest, 2, m_rest.length());
  }
}

void URL::parseServerPath() {
  String remainder;
  // The query goes before the search for a slash, so "//host?x=/y" has the authority "host" and
  // not "host?x=".
  splitAt(m_rest, '?', remainder, m_query, m_queryPresent);
  if (remainder.startsWithChars("//")) {
    const s32 slash = remainder.findCharFrom('/', 2);
    if (slash >= 0) {
      m_authority = sub(remainder, 2, u32(slash));
      m_path = sub(remainder, u32(slash), remainder.length());
    } else {
      m_authority = remainder.length() < 3 ? String("") : sub(remainder, 2, remainder.length());
    }
  }
  parseAuthority();
}

void URL::parseAuthority() {
  u32 hostStart = 0;
  const s32 at = m_authority.findCharFrom('@', 0);
  if (at >= 0) {
    const String info = sub(m_authority, 0, u32(at));
    // The first colon splits, so a password may hold more of them: "u:a:b@h:80" gives "u", "a:b",
    // "h" and "80".
    const s32 colon = info.findCharFrom(':', 0);
    if (colon >= 0) {
      m_user = sub(info, 0, u32(colon));
      m_password = sub(info, u32(colon) + 1, info.length());
    } else {
      m_user = info;
    }
    hostStart = u32(at) + 1;
  }
  const String hostPart = sub(m_authority, hostStart, m_authority.length());
  const s32 colon = hostPart.findCharFrom(':', 0);
  if (colon >= 0) {
    m_host = sub(hostPart, 0, u32(colon));
    m_port = sub(hostPart, u32(colon) + 1, hostPart.length());
  } else {
    m_host = hostPart;
  }
}

// 0 when the URL names no port; no default for the scheme is filled in.
int URL::port() const { return std::atoi(m_port.cStr()); }

// Keeps the final slash: "/a/b.txt" gives "/a/".
String URL::directory() const {
  const s32 slash = m_path.findLastChar('/');
  return slash < 0 ? String("") : sub(m_path, 0, u32(slash) + 1);
}

void URL::resolve(const URL& base, const char* reference) {
  const String ref(reference ? reference : "");
  if (ref.findCharFrom(':', 0) >= 0) {
    parse(ref.cStr());
    return;
  }
  // base may be this very object, since parse clears the parts only after text is complete.
  String text(base.m_scheme.cStr());
  if (ref.startsWithChars("//")) {
    text.appendChar(':');
    text += ref;
    parse(text.cStr());
    return;
  }
  if (ref.startsWithChars("/")) {
    text += "://";
    text += base.m_authority;
    text += ref;
    parse(text.cStr());
    return;
  }
  const String dir = base.directory();
  if (base.m_scheme.equalsCString("file")) {
    // A relative file reference keeps the base's directory but not its
    // authority.
    text += dir.startsWithChars("/") ? "://" : ":///";
  } else {
    text += "://";
    text += base.m_authority;
  }
  String beforeFragment, fragment, refPath, query;
  int hasFragment = 0, hasQuery = 0;
  // Split off before the path is reduced, so that dots and slashes in a query or fragment are left
  // alone.
  splitAt(ref, '#', beforeFragment, fragment, hasFragment);
  splitAt(beforeFragment, '?', refPath, query, hasQuery);
  // With the directory "/d/", "../b.png" makes "/d/../b.png", which is reduced to "/b.png".
  text += removeDotSegments(String::concat(dir, refPath));
  if (hasQuery) {
    text.appendChar('?');
    text += query;
  }
  if (hasFragment) {
    text.appendChar('#');
    text += fragment;
  }
  parse(text.cStr());
}

String URL::removeDotSegments(const String& path) {
  // Without memory for the tokens or the answer the path is answered as
  // given: dot segments left in name the same place, a token lost another.
  const u32 refused = Utils::Allocator::refusedRequests();
  // Slashes are tokens of their own, so joining the tokens again gives the same path, doubled
  // slashes included.
  Utils::Vector<String> tokens;
  for (u32 i = 0; i < path.length();) {
    if (path[i] == '/') {
      if (tokens.append(String("/")) < 0) return path;
      ++i;
      continue;
    }
    u32 end = i;
    while (end < path.length() && path[end] != '/') ++end;
    if (tokens.append(sub(path, i, end)) < 0) return path;
    i = end;
  }
  // After a removal i stays where it is, because the next token has moved into its place; "././a"
  // needs this.
  for (u32 i = 0; i + 1 < tokens.count();) {
    if (tokens[i].equalsCString(".") && tokens[i + 1].equalsCString("/"))
      tokens.removeRange(i, i + 2);
    else
      ++i;
  }
  if (tokens.count() && tokens[tokens.count() - 1].equalsCString(".")) tokens.removeAt(tokens.count() - 1);
  auto isSegment = [](const String& t) { return !t.equalsCString("..") && !t.equalsCString("/"); };
  // Starts over after each removal, since one can bring the next pair together: "a/b/../../c"
  // becomes "a/../c", then "c". A leading ".." has nothing to cancel and stays.
  for (bool changed = true; changed;) {
    changed = false;
    for (u32 i = 0; i + 3 < tokens.count(); ++i) {
      if (isSegment(tokens[i]) && tokens[i + 1].equalsCString("/") && tokens[i + 2].equalsCString("..") &&
          tokens[i + 3].equalsCString("/")) {
        tokens.removeRange(i, i + 4);
        changed = true;
        break;
      }
    }
  }
  const u32 n = tokens.count();
  // A ".." at the very end has no slash after it, so the loop above passes it by: "/a/b/.."
  // becomes "/a/".
  if (n >= 3 && isSegment(tokens[n - 3]) && tokens[n - 2].equalsCString("/") && tokens[n - 1].equalsCString(".."))
    tokens.removeRange(n - 3, n);
  String out("");
  for (const String& t : tokens) out += t;
  return Utils::refusedSince(refused) ? path : out;
}

// Protocol registry

Protocol::Protocol(const char* scheme) { registerProtocol(scheme, this); }

// Duplicates are not looked for, so several protocols can share a scheme. A listed protocol must
// stay alive until it is unregistered.
bool Protocol::registerProtocol(const char* scheme, Protocol* protocol) {
  const u32 refused = Utils::Allocator::refusedRequests();
  if (!s_protocols) s_protocols = new (std::nothrow) Utils::Vector<ProtocolEntry>;
  ProtocolEntry entry;
  entry.scheme = scheme ? scheme : "";
  entry.protocol = protocol;
  // Not listed, or its scheme cut short: it would serve no URL.
  if (!s_protocols || Utils::refusedSince(refused) || s_protocols->append(entry) < 0) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  return true;
}

// Goes by the object alone: the scheme is ignored, and one call removes one entry.
void Protocol::unregisterProtocol(const char*, Protocol* protocol) {
  if (!s_protocols) return;
  for (u32 i = 0; i < s_protocols->count(); ++i) {
    if ((*s_protocols)[i].protocol == protocol) {
      s_protocols->removeAt(i);
      return;
    }
  }
}

// To visit all protocols of a scheme, call again with from set to *index + 1 until null comes
// back; a miss leaves *index unchanged.
Protocol* Protocol::find(const char* scheme, u32 from, u32* index) {
  if (!s_protocols || !scheme) return nullptr;
  for (u32 i = from; i < s_protocols->count(); ++i) {
    if ((*s_protocols)[i].scheme.compareNoCaseCString(scheme) == 0) {
      if (index) *index = i;
      return (*s_protocols)[i].protocol;
    }
  }
  return nullptr;
}

u32 Protocol::count() { return s_protocols ? s_protocols->count() : 0; }

}  // namespace Net
