// URLs: parsing into their parts, resolving a reference against a base,
// and the registry of protocols by scheme.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace Net {

class URLHandler;

class URL {
 public:
  URL() : m_fragmentPresent(0), m_queryPresent(0) {}

  void parse(const char* text);
  void resolve(const URL& base, const char* reference);

  const char* text() const { return m_text.cStr(); }
  const char* scheme() const { return m_scheme.cStr(); }
  const char* rest() const { return m_rest.cStr(); }
  const char* authority() const { return m_authority.cStr(); }
  const char* user() const { return m_user.cStr(); }
  const char* password() const { return m_password.cStr(); }
  const char* host() const { return m_host.cStr(); }
  const char* portText() const { return m_port.cStr(); }
  // The port text as a number (0 when empty or not a number).
  int port() const;
  const char* path() const { return m_path.cStr(); }
  const char* fragment() const { return m_fragment.cStr(); }
  const char* query() const { return m_query.cStr(); }
  bool hasFragment() const { return m_fragmentPresent != 0; }
  bool hasQuery() const { return m_queryPresent != 0; }
  // The path up to and including its last '/'; empty without one.
  String directory() const;

  // Dot-segment removal of a path ("." and "segment/.." pairs).
  static String removeDotSegments(const String& path);

 private:
  // head: text before the first c. tail and present: the text after it when
  // c occurs before the last character; a c at the very end gives an empty
  // tail and a clear flag, as does no c at all.
  static void splitAt(const String& text, char c, String& head, String& tail, int& present);
  void clear();
  void parseFilePath();
  void parseServerPath();
  void parseAuthority();

  String m_text;
  String m_authority;
  String m_scheme;
  String m_rest;
  String m_user;
  String m_password;
  String m_host;
  String m_port;
  String m_path;
  String m_fragment;
  int m_fragmentPresent;
  String m_query;
  int m_queryPresent;
};

// A protocol serves the URLs of one scheme.
class Protocol {
 public:
  explicit Protocol(const char* scheme);
  virtual ~Protocol() {}
  virtual void notify(const URL& url) = 0;
  virtual ZyResult createHandler(URLHandler** out) = 0;

  // False, with out of memory raised, when the protocol could not be listed.
  static bool registerProtocol(const char* scheme, Protocol* protocol);
  // Removes the first entry holding protocol (whatever its scheme).
  static void unregisterProtocol(const char* scheme, Protocol* protocol);
  // The first protocol registered for scheme (ignoring case), or null.
  static Protocol* find(const char* scheme, u32 from, u32* index);
  static u32 count();
};

}  // namespace Net
