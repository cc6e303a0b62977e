/*
 * Pairs a source sample with a target, either another sample or a bare format, and pulls converted
 * data through a codec instance. Opening asks the manager for a codec, opens an instance on the
 * source and merges the worked-out format back into the target; only then does it replace what was
 * open before. Each convert call appends to a target sample behind the room kept for a header, or
 * just fills the caller's buffer when the target is a format. setCodec, restart and header refuse
 * to work until an open has succeeded.
 */
#include "audiodata/converter.h"

#include <new>

#include "audiodata/format.h"
#include "audiodata/manager.h"

namespace AudioData {

namespace {

// One format of a sample (null when it has none to give).
Format* formatOf(Sample* sample) {
  Format* f = nullptr;
  if (sample) sample->getFormat(&f);
  return f;
}

// Finds a codec for source -> wanted, checks it against target and opens
// an instance on the source.
ZyResult openCodec(Sample* source, Format* sourceFormat, Format* wanted, Format* target, Codec** codec,
                   CodecInstance** instance) {
  ManagerRef manager;
  if (!manager) return E_NO_CONVERTER;
  ZyResult r = manager->findCodec(sourceFormat, wanted, codec);
  if (ZY_FAILED(r)) return r;
  r = (*codec)->supports(sourceFormat, target);
  if (ZY_SUCCEEDED(r)) r = (*codec)->createInstance(source, target, instance);
  // No codec is left for the caller to own after a failure. open releases its codec again on the
  // way out, so this relies on release clearing the pointer and accepting null.
  if (ZY_FAILED(r)) release(*codec);
  return r;
}

}  // namespace

ConverterImpl::ConverterImpl()
    : m_source(nullptr),
      m_targetSample(nullptr),
      m_targetFormat(nullptr),
      m_codec(nullptr),
      m_instance(nullptr),
      m_headerSize(0),
      m_converted(0) {}

ConverterImpl::~ConverterImpl() { store(nullptr, nullptr, nullptr, nullptr, nullptr); }

void ConverterImpl::registerFactory() {
  Com::registerClassFactory(CLSID_ConverterImpl, new (std::nothrow) Com::NonAggregatableClassFactory<ConverterImpl>);
}

// Replaces the whole state in one go. A stored source comes with a codec, an instance and exactly
// one of the two targets, which is why convert, restart and header test m_source alone. Passing
// all nulls, as the destructor does, drops the references.
void ConverterImpl::store(Sample* source, Sample* targetSample, Format* targetFormat, Codec* codec,
                          CodecInstance* instance) {
  assign(m_source, source);
  assign(m_targetSample, targetSample);
  assign(m_targetFormat, targetFormat);
  assign(m_codec, codec);
  assign(m_instance, instance);
  m_headerSize = instance ? instance->headerSize() : 0;
  m_converted = 0;
}

ZyResult ConverterImpl::open(Sample* source, Sample* targetSample, Format* targetFormat) {
  if (!source || (!targetSample && !targetFormat)) return ZY_E_INVALIDARG;
  Format* sourceFormat = formatOf(source);
  // The target sample's own format, or a working copy of the given one.
  Format* working = targetSample ? formatOf(targetSample) : copyFormat(targetFormat);
  // A format target is worked on as a copy, so nothing a codec fills in reaches the caller's
  // format before the merge below. The search can take the caller's own format because findCodec
  // copies it first.
  Format* wanted = targetSample ? working : targetFormat;
  Codec* codec = nullptr;
  CodecInstance* instance = nullptr;
  ZyResult r = sourceFormat && working ? openCodec(source, sourceFormat, wanted, working, &codec, &instance)
                                       : ZY_E_OUTOFMEMORY;
  // For a format target the merge fills in fields that are still unset and fails if a set one
  // disagrees. Any failure up to here skips store, so a conversion opened earlier stays usable.
  if (ZY_SUCCEEDED(r)) r = targetSample ? targetSample->mergeFormat(working) : targetFormat->merge(working);
  if (ZY_SUCCEEDED(r)) {
    store(source, targetSample, targetSample ? nullptr : targetFormat, codec, instance);
    r = ZY_OK;
  }
  // store has taken its own references, so the local ones are dropped on success and failure
  // alike.
  release(instance);
  release(codec);
  release(working);
  release(sourceFormat);
  return r;
}

ZyResult ConverterImpl::openToSample(Sample* source, Sample* target) {
  return target ? open(source, target, nullptr) : ZY_E_INVALIDARG;
}

ZyResult ConverterImpl::openToFormat(Sample* source, Format* target) { return open(source, nullptr, target); }

Format* ConverterImpl::workingTarget() {
  return m_targetFormat ? copyFormat(m_targetFormat) : formatOf(m_targetSample);
}

// Swaps the codec while source and target stay. The new instance is made before anything is
// assigned, so a failure leaves the old codec, instance and byte count as they were.
ZyResult ConverterImpl::setCodec(Codec* codec) {
  if (!m_source) return E_NOT_OPENED;
  if (!codec) return ZY_E_INVALIDARG;
  Format* working = workingTarget();
  CodecInstance* instance = nullptr;
  const ZyResult r = working ? codec->createInstance(m_source, working, &instance) : ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(r)) {
    assign(m_codec, codec);
    assign(m_instance, instance);
    m_headerSize = instance->headerSize();
    m_converted = 0;
  }
  release(instance);
  release(working);
  return ZY_FAILED(r) ? r : ZY_OK;
}

ZyResult ConverterImpl::source(Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_source;
  if (!m_source) return ZY_E_FAIL;
  m_source->AddRef();
  return ZY_OK;
}

ZyResult ConverterImpl::targetSample(Sample** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_targetSample;
  if (!m_targetSample) return ZY_E_FAIL;
  m_targetSample->AddRef();
  return ZY_OK;
}

ZyResult ConverterImpl::targetFormat(Format** out) {
  // The caller gets a reference to release. A format target is handed out itself, not as a copy,
  // while a sample target is asked for its format.
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (m_targetFormat) {
    m_targetFormat->AddRef();
    *out = m_targetFormat;
    return ZY_OK;
  }
  if (!m_targetSample) return ZY_E_FAIL;
  return m_targetSample->getFormat(out);
}

ZyResult ConverterImpl::instanceInfo(u32 what, void* out) {
  return m_instance ? m_instance->instanceInfo(what, out) : ZY_OK;
}

int ConverterImpl::headerIsFinal() { return m_instance ? m_instance->headerIsFinal() : 0; }

// Begins the conversion again with the same codec on a fresh instance; the old one is kept if that
// fails. Resetting the count makes the next convert write directly behind the header again, over
// the earlier output.
ZyResult ConverterImpl::restart() {
  if (!m_source) return E_NOT_OPENED;
  Format* working = workingTarget();
  CodecInstance* instance = nullptr;
  const ZyResult r = working ? m_codec->createInstance(m_source, working, &instance) : ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(r)) {
    assign(m_instance, instance);
    if (m_targetFormat)
      m_targetFormat->merge(working);
    else
      m_targetSample->mergeFormat(working);
    m_converted = 0;
  }
  release(instance);
  release(working);
  return ZY_FAILED(r) ? r : ZY_OK;
}

// With a null buffer a temporary block of size bytes takes the output, which then reaches only a
// target sample. Before an open it returns ZY_OK and leaves count untouched.
ZyResult ConverterImpl::convert(void* buffer, u32 size, u32* count) {
  if (!m_source) return ZY_OK;
  u8* own = nullptr;
  if (!buffer) {
    own = new (std::nothrow) u8[size ? size : 1];
    if (!own) return ZY_E_OUTOFMEMORY;
    buffer = own;
  }
  // The header's room is had before anything converts: a conversion is
  // never left without its header.
  u8* head = m_targetSample ? new (std::nothrow) u8[m_headerSize ? m_headerSize : 1] : nullptr;
  if (m_targetSample && !head) {
    delete[] own;
    return ZY_E_OUTOFMEMORY;
  }
  u32 produced = 0;
  const ZyResult r = m_instance->convert(buffer, size, &produced);
  if (ZY_SUCCEEDED(r)) {
    if (count) *count = produced;
    if (m_targetSample) {
      // Data go behind the header: with a 48-byte header and two calls producing 4096 bytes each,
      // the writes land at 48 and 4144. The header is asked for after the data, so it can reflect
      // this call, and is rewritten at 0 until the instance calls it final.
      m_targetSample->write(m_headerSize + m_converted, buffer, produced);
      if (!m_instance->headerIsFinal()) {
        m_instance->writeHeader(head, m_headerSize);
        m_targetSample->write(0, head, m_headerSize);
      }
    }
    m_converted += produced;
  }
  delete[] head;
  delete[] own;
  return r;
}

ZyResult ConverterImpl::header(void* buffer, u32 size) {
  if (!m_source) return E_NOT_OPENED;
  if (size < m_headerSize) return ZY_E_INVALIDARG;
  return m_instance->writeHeader(buffer, size);
}

}  // namespace AudioData
