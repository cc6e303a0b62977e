#include "kernel/store/oid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "kernel/store/md5.h"
#include "sys/ps2/sysclock.h"

namespace {

// Seconds from 1970-01-01 to the generator's epoch, 1989-02-07 19:38:39 UTC.
const s64 kEpochOffset = 602883519;

// Generator state. Within one second ids count up in the sequence word; its
// top 16 bits hold a salt drawn once per run, so two runs started in the
// same second do not hand out the same ids.
struct Generator {
  s64 lastTime = 0;
  u32 sequence = 0;
  u16 salt = 0;
  bool seeded = false;
};

Generator& generator() {
  static Generator g;
  return g;
}

u16 freshSalt() {
  std::random_device device;
  return (u16)(device() & 0xFFFF);
}

u32 readBE(const u8* p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

u32 parseHex(const char* text, size_t count) {
  char buffer[32];
  if (count > sizeof(buffer) - 1) count = sizeof(buffer) - 1;
  memcpy(buffer, text, count);
  buffer[count] = 0;
  return (u32)strtoull(buffer, nullptr, 16);
}

}  // namespace

void OID::fromString(OID& out, const char* text) {
  clear(out);
  if (!text || !*text) return;
  // Short texts ("0", the null id's form) parse as far as they go.
  const size_t length = strlen(text);
  out.words[0] = parseHex(text, length < 8 ? length : 8);
  if (length > 8) out.words[1] = parseHex(text + 8, length < 16 ? length - 8 : 8);
  if (length > 16) out.words[2] = (u32)strtoull(text + 16, nullptr, 16);
}

void OID::generateAt(OID& out, double seconds) {
  Generator& g = generator();
  if (!g.seeded) {
    g.salt = freshSalt();
    g.seeded = true;
  }
  const s64 now = (s64)seconds - kEpochOffset;
  if (now != g.lastTime) {
    g.lastTime = now;
    g.sequence = (u32)g.salt << 16;
  } else {
    ++g.sequence;
  }
  out.words[0] = nodeId;
  out.words[1] = (u32)g.lastTime;
  out.words[2] = g.sequence;
}

void OID::generate(OID& out) { generateAt(out, sysTimeSeconds()); }

void OID::resetGenerator(u16 salt) {
  Generator& g = generator();
  g.lastTime = 0;
  g.sequence = 0;
  g.salt = salt;
  g.seeded = true;
}

u16 OID::generatorSalt() {
  Generator& g = generator();
  if (!g.seeded) {
    g.salt = freshSalt();
    g.seeded = true;
  }
  return g.salt;
}

void OID::fromName(OID& out, const char* name, u32 kind) {
  u8 d[Md5::kDigestSize];
  Md5::digest(name ? name : "", name ? strlen(name) : 0, d);
  out.words[0] = readBE(d + 8);
  out.words[1] = (kind << kindShift) | (readBE(d + 4) & ~kindMask);
  out.words[2] = readBE(d);
}

void OID::setKind(OID& out, const OID& source, u32 kind) {
  out.words[0] = source.words[0];
  out.words[1] = (kind << kindShift) | (source.words[1] & ~kindMask);
  out.words[2] = source.words[2];
}

int OID::compare(const OID& a, const OID& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? 1 : -1;
  }
  return 0;
}

const char* OID::format(const OID& oid, char (&text)[kTextSize]) {
  if (!isSet(oid))
    snprintf(text, sizeof(text), "0");
  else
    snprintf(text, sizeof(text), "%08X%08X%X", oid.words[0], oid.words[1], oid.words[2]);
  return text;
}

String OID::toString(const OID& oid) {
  char text[kTextSize];
  return String(format(oid, text));
}

double OID::creationJulianDate(const OID& oid) {
  // The sequence word's run salt is not part of the time.
  const double fraction = (double)(oid.words[2] & 0xFFFF) / 65536.0;
  return ((double)oid.words[1] + fraction + (double)kEpochOffset) / 86400.0 + 2440587.5;
}

const OID& OID::null() {
  static const OID shared;
  return shared;
}

// write and read, the id in a stream, are defined with the stream (dstream.cpp).
