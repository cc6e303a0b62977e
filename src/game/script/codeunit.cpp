/*
 * Builds and serves a script's code words and its pools of constants, message types and strings,
 * and turns a variant into bytes and back. A compile appends words and pool entries and can cut
 * them back to earlier marks. The decoded steps are derived from the code and copy the constants,
 * so changes to either drop them or, for a constant handed out again, make them read the variant
 * itself. The byte form rests on small helpers that move whole words and add to an optional byte
 * count.
 */
#include "game/script/codeunit.h"

#include <new>

#include "game/entity/module.h"
#include "game/script/vecgrow.h"
#include "maths/scalar.h"
#include "utils/result.h"

namespace Zy {

namespace {

// The static object registers the class factory when the module is loaded and revokes it when its
// statics are destroyed.
struct Registrar {
  Registrar() { registerGamedevClass<ScriptImpl>(CLSID_ScriptImpl); }
  ~Registrar() { Com::revokeClassFactory(CLSID_ScriptImpl); }
} s_registrar;

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01, and
// getWord puts it together again.
void putWord(u8* at, u32 word) {
  at[0] = (u8)word;
  at[1] = (u8)(word >> 8);
  at[2] = (u8)(word >> 16);
  at[3] = (u8)(word >> 24);
}

u32 getWord(const u8* at) { return (u32)at[0] | ((u32)at[1] << 8) | ((u32)at[2] << 16) | ((u32)at[3] << 24); }

// A short write counts as a failure, yet byteCount still grows by what was written. Zero bytes
// succeed without touching the stream, which is how an empty text gets through.
bool writeBytes(Net::WriteStream* stream, const void* bytes, u32 n, u32* byteCount) {
  if (n == 0) return true;
  u32 written = 0;
  const bool ok = stream->write(bytes, n, &written) != 0;
  if (byteCount) *byteCount += written;
  return ok && written == n;
}

bool writeWord(Net::WriteStream* stream, u32 word, u32* byteCount) {
  u8 bytes[4];
  putWord(bytes, word);
  return writeBytes(stream, bytes, 4, byteCount);
}

// Exactly n bytes, read as the stream hands them out; false when it fails
// or ends first.
bool readBytes(Net::ReadStream* stream, void* buffer, u32 n, u32* byteCount) {
  u8* at = static_cast<u8*>(buffer);
  while (n) {
    u32 got = 0;
    if (!stream->read(at, n, &got)) return false;
    // Zero bytes would keep the loop going for good, and more than n would wrap the unsigned n
    // round when it is subtracted below.
    if (got == 0 || got > n) return false;
    if (byteCount) *byteCount += got;
    at += got;
    n -= got;
  }
  return true;
}

bool readWord(Net::ReadStream* stream, u32* word, u32* byteCount) {
  u8 bytes[4];
  if (!readBytes(stream, bytes, 4, byteCount)) return false;
  *word = getWord(bytes);
  return true;
}

// A text of the length given, grown as its bytes arrive: a length the
// stream cannot back costs no more than the bytes it holds.
bool readText(Net::ReadStream* stream, u32 length, Utils::String* out, u32* byteCount) {
  // The text is gathered in a local and handed to out at the end, so a failed read leaves out as
  // it was. A length of 10000 is read as 4096, 4096 and 1808 bytes.
  Utils::String text;
  char chunk[4096];
  while (length) {
    const u32 n = length < sizeof chunk ? length : (u32)sizeof chunk;
    if (!readBytes(stream, chunk, n, byteCount)) return false;
    text.appendChars(chunk, n);
    length -= n;
  }
  *out = text;
  return true;
}

}  // namespace

// ----------------------------------------------------------- code units

ScriptImpl::~ScriptImpl() {
  m_strings.clear();
  m_types.clear();
  m_constants.clear();
  m_code.clear();
  forgetDecodedForm();
}

ZyResult ScriptImpl::reserved0() { return Utils::raiseError(ZY_E_NOTIMPL); }
ZyResult ScriptImpl::reserved1() { return Utils::raiseError(ZY_E_NOTIMPL); }

ZyResult ScriptImpl::constant(u32 index, ZytVariant** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_constants.count()) return ZY_E_INVALIDARG;
  // Taken through constantAt, which has any decoded steps read this variant itself, since the
  // caller may change it in place.
  shareOut(constantAt(index), out);
  return ZY_OK;
}

ZyResult ScriptImpl::messageType(u32 index, MessageType** out) const {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_types.count()) return ZY_E_INVALIDARG;
  shareOut(m_types[index].get(), out);
  return ZY_OK;
}

ZyResult ScriptImpl::string(u32 index, Utils::String* out) const {
  if (!out) return ZY_E_INVALIDARG;
  if (index >= m_strings.count()) return ZY_E_INVALIDARG;
  *out = m_strings[index];
  return ZY_OK;
}

ZyResult ScriptImpl::setCode(u32 index, u32 word) {
  if (index >= m_code.count()) return ZY_E_INVALIDARG;
  m_code[index] = word;
  // Needed for a change in place: cellSteps compares just the number of words, which stays the
  // same here.
  forgetDecodedForm();
  return ZY_OK;
}

// Code and pools grow by doubling; compacting trims the code afterwards.
ZyResult ScriptImpl::appendCode(u32 word) {
  if (m_cellSteps) forgetDecodedForm();
  roomForOneMore(m_code);
  return m_code.append(word) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

// Constants are matched by object, not by value: two variants that both hold 5 get two entries,
// while the same variant added twice gets its first index back. Returns -1 when out of memory.
s32 ScriptImpl::addConstant(ZytVariant* value) {
  const u32 hash = IndexTable::hashPointer(value);
  const s32 known = m_constantIndex.find(hash, [&](u32 i) { return m_constants[i].get() == value; });
  if (known >= 0) {
    // Its holder may change it.
    if (m_cellSteps) handOutConstant(m_cellSteps, (u32)known, value);
    return known;
  }
  // The steps copy the pool as it stands.
  if (m_cellSteps) forgetDecodedForm();
  roomForOneMore(m_constants);
  const s32 index = m_constants.append(VariantRef(value));
  if (index < 0) return -1;
  if (!m_constantIndex.insert(hash, (u32)index)) {
    // The pool and its index must agree, so an entry that could not be indexed leaves the pool
    // again.
    m_constants.removeAt((u32)index);
    return -1;
  }
  return index;
}

s32 ScriptImpl::addMessageType(MessageType* type) {
  const ComRef<MessageType> entry(type);
  u32 index = 0;
  if (m_types.find(entry, &index)) return (s32)index;
  return m_types.append(entry);
}

s32 ScriptImpl::addString(const Utils::String& text) {
  u32 index = 0;
  if (m_strings.find(text, &index)) return (s32)index;
  return m_strings.append(text);
}

// Cuts each pool back to its mark; a pool no longer than its mark is left alone. Constants go one
// by one from the end, because each must also leave the index, and its hash comes from the pointer
// still held in the pool.
void ScriptImpl::rollBack(const Marks& marks) {
  if (marks.code < m_code.count()) m_code.removeRange(marks.code, m_code.count());
  while (marks.constants < m_constants.count()) {
    const u32 last = m_constants.count() - 1;
    m_constantIndex.erase(IndexTable::hashPointer(m_constants[last].get()), last);
    m_constants.removeAt(last);
  }
  if (marks.types < m_types.count()) m_types.removeRange(marks.types, m_types.count());
  if (marks.strings < m_strings.count()) m_strings.removeRange(marks.strings, m_strings.count());
  // Call sites are remembered by pc, and the pcs cut off here may next belong to other code.
  m_callSites.clear();
  forgetDecodedForm();
}

void ScriptImpl::forgetDecodedForm() {
  freeCellSteps(m_cellSteps);
  m_cellSteps = nullptr;
  m_cellCount = 0;
}

ZyResult ScriptImpl::compactCode() {
  return m_code.setCapacity(m_code.count()) ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// ------------------------------------------------------------ byte form

ZyResult writeVariantBinary(Net::WriteStream* stream, const ZytVariant* value, const WrittenVariants* written,
                            u32* byteCount) {
  if (!value || !stream) return ZY_E_INVALIDARG;
  bool ok = true;
  switch (value->kind()) {
    case VARIANT_BOOLEAN:
      ok = writeWord(stream, VARIANT_BOOLEAN, byteCount) && writeWord(stream, value->asBoolean() ? 1 : 0, byteCount);
      break;
    case VARIANT_INTEGER:
      ok = writeWord(stream, VARIANT_INTEGER, byteCount) && writeWord(stream, (u32)value->asInteger(), byteCount);
      break;
    case VARIANT_FLOAT:
      // Written as fixed point with 8 fraction bits: 1.5 becomes 384, and reading multiplies by
      // 1/256 to give 1.5 again. Anything finer than 1/256 is lost, and values too large for 32
      // bits saturate.
      ok = writeWord(stream, VARIANT_FLOAT, byteCount) &&
           writeWord(stream, (u32)saturatingCast<s32>(value->asFloat() * 256.0f), byteCount);
      break;
    case VARIANT_STRING: {
      const Utils::String text = value->toString();
      ok = writeWord(stream, VARIANT_STRING, byteCount) && writeWord(stream, text.length(), byteCount) &&
           writeBytes(stream, text.cStr(), text.length(), byteCount);
      break;
    }
    default: {
      // Kind none lands here too. A value not found in written takes up one word, with no payload
      // after it.
      const WrittenVariants::Node* node = written ? written->find(value) : nullptr;
      if (node)
        ok = writeWord(stream, (u32)BYTE_KIND_BACK_REFERENCE, byteCount) && writeWord(stream, (u32)node->value, byteCount);
      else
        ok = writeWord(stream, BYTE_KIND_NOT_WRITTEN, byteCount);
      break;
    }
  }
  return ok ? ZY_OK : ZY_E_FAIL;
}

ZyResult readVariantBinary(Net::ReadStream* stream, const Utils::Vector<VariantRef>* table, ZytVariant** out,
                           u32* byteCount) {
  if (!out || !stream) return ZY_E_INVALIDARG;
  *out = nullptr;
  u32 kindWord = 0;
  if (!readWord(stream, &kindWord, byteCount)) return ZY_E_FAIL;
  const s32 kind = (s32)kindWord;
  // Checked before anything more is read, so a refused kind consumes its own word alone.
  if (kind < BYTE_KIND_BACK_REFERENCE || kind > VARIANT_STRING || kind == BYTE_KIND_NOT_WRITTEN) return ZY_E_FAIL;
  u32 word = 0;
  if (kind == BYTE_KIND_BACK_REFERENCE) {
    // The index is compared unsigned, so a negative one also counts as beyond the table. The
    // caller gets a reference to the table's own variant, not a copy.
    if (!table || !readWord(stream, &word, byteCount) || word >= table->count()) return ZY_E_FAIL;
    shareOut((*table)[word].get(), out);
    return ZY_OK;
  }
  // For kinds 1-3 this word is the value itself, for a text its length in bytes.
  if (!readWord(stream, &word, byteCount)) return ZY_E_FAIL;
  Utils::String text;
  if (kind == VARIANT_STRING && !readText(stream, word, &text, byteCount)) return ZY_E_FAIL;
  // A text cut short for want of memory is no text.
  if (kind == VARIANT_STRING && text.length() != word) return ZY_E_OUTOFMEMORY;
  VariantRef value;
  value.adopt(newVariant());
  if (!value) return ZY_E_OUTOFMEMORY;
  switch (kind) {
    case VARIANT_BOOLEAN: *value->booleanRef() = word != 0 ? 1 : 0; break;
    case VARIANT_INTEGER: *value->integerRef() = (s32)word; break;
    case VARIANT_FLOAT: *value->floatRef() = (float)(s32)word * 0.00390625f; break;
    default: {
      Utils::String* held = value->stringRef();
      if (!held) return ZY_E_OUTOFMEMORY;
      *held = text;
      // Copying a text has no result to test, so a length that differs is how running out of
      // memory shows.
      if (held->length() != text.length()) return ZY_E_OUTOFMEMORY;
      break;
    }
  }
  *out = value.detach();
  return ZY_OK;
}

}  // namespace Zy
