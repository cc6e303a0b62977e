// Object ids: 96-bit values made from a node word, the time and a
// sequence number, or derived from a name's MD5 digest.
#pragma once

#include "utils/types.h"
#include "utils/zstring.h"

class DStream;

class OID {
public:
  static constexpr u32 nodeId = 0xC0D1F1ED;
  static constexpr u32 kindShift = 28;
  static constexpr u32 kindMask = 0xF0000000u;

  OID() { words[0] = words[1] = words[2] = 0; }
  OID(u32 w0, u32 w1, u32 w2) {
    words[0] = w0;
    words[1] = w1;
    words[2] = w2;
  }
  // The text form of toString; null or empty text gives the null id.
  explicit OID(const char* text) { fromString(*this, text); }

  static void fromString(OID& out, const char* text);
  static void copy(OID& out, const OID& source) { out = source; }
  static void clear(OID& out) { out.words[0] = out.words[1] = out.words[2] = 0; }

  static void generate(OID& out);
  static void fromName(OID& out, const char* name, u32 kind);
  static void setKind(OID& out, const OID& source, u32 kind);

  static u32 kind(const OID& oid) { return oid.words[1] >> kindShift; }
  static bool isSet(const OID& oid) { return (oid.words[0] | oid.words[1] | oid.words[2]) != 0; }
  static bool isPlainKind(const OID& oid) { return isSet(oid) && oid.words[1] < 0x10000000u; }

  // 1 when a orders before b, -1 when after, 0 when equal (unsigned words).
  static int compare(const OID& a, const OID& b);
  static String toString(const OID& oid);
  // The text of toString written into the caller's buffer, without the
  // heap (for messages when memory may have run out); answers the buffer.
  static constexpr u32 kTextSize = 32;
  static const char* format(const OID& oid, char (&text)[kTextSize]);
  static double creationJulianDate(const OID& oid);

  static const OID& null();

  // The three 'i' values after a '@' the caller has written.
  void write(DStream& stream) const;
  // Three 32-bit values; on failure the id is cleared.
  ZyResult read(DStream& stream);

  bool operator==(const OID& o) const {
    return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2];
  }
  bool operator!=(const OID& o) const { return !(*this == o); }
  // Ascending unsigned word order, the order of every sorted id container.
  bool operator<(const OID& o) const { return compare(*this, o) > 0; }

  // Generation at a given wall time (seconds since 1970), the clock-free
  // core of generate.
  static void generateAt(OID& out, double seconds);
  // Restarts the generator with the given run salt (the top 16 bits of the
  // sequence word); tests use it to get known ids.
  static void resetGenerator(u16 salt);
  static u16 generatorSalt();

  u32 words[3];
};

static_assert(sizeof(OID) == 12, "OID is three words");

// Distinct key types with the layout, order and stream form of OID.
class OID2 : public OID {
public:
  OID2() {}
  OID2(const OID& o) : OID(o) {}
};

class OID3 : public OID {
public:
  OID3() {}
  OID3(const OID& o) : OID(o) {}
};
