// Shared set-up of the schema tests: a context that records what the
// schema text reader tells it, in-memory streams, and schema objects made
// through their class factories.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "game/schema/schema.h"
#include "game/schema/schemaif.h"
#include "game/schema/schemaplace.h"
#include "game/script/machstreams.h"
#include "game/script/variant.h"

namespace schematest {

struct Report {
  s32 code;
  std::string text;
  s32 line;
  bool operator==(const Report& o) const { return code == o.code && text == o.text && line == o.line; }
};

inline std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.code << ", \"" << r.text << "\", " << r.line << "}";
}

// Answers for both context views: records the reports and the definitions
// read, refuses the names it is told to, and resolves outside definitions.
class RecordingContext : public Com::ComObject<Zy::SchemaReadContext2, RecordingContext> {
public:
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override {
    if (out && iid == Zy::SchemaReadContext::IID && answersFirst) {
      AddRef();
      *out = static_cast<Zy::SchemaReadContext*>(this);
      return ZY_OK;
    }
    if (out && iid == Zy::SchemaReadContext2::IID && !answersSecond) {
      *out = nullptr;
      return ZY_E_NOINTERFACE;
    }
    return Com::ComObject<Zy::SchemaReadContext2, RecordingContext>::QueryInterface(iid, out);
  }
  void reportError(s32 code, const char* text, s32 line) override { reports.push_back({code, text, line}); }
  void resolveEntity(const char* name, Zy::SchemaEntityDefEd** out) override {
    *out = nullptr;
    auto it = outside.find(name);
    if (it != outside.end()) {
      it->second->AddRef();
      *out = it->second;
    }
  }
  s32 isNameTaken(const char* name) override { return taken.count(name) ? 1 : 0; }
  void entityRead(Zy::SchemaEntityDefEd* definition) override { read.push_back(definition->name().cStr()); }

  bool answersFirst = true;
  bool answersSecond = true;
  std::vector<Report> reports;
  std::vector<std::string> read;
  std::set<std::string> taken;
  std::map<std::string, Zy::SchemaEntityDefEd*> outside;  // not counted
};

// A new definition (counted) made through its class factory.
inline Zy::ComRef<Zy::SchemaEntityDefEd2> newDefinition(const char* name) {
  Zy::ComRef<Zy::SchemaEntityDefEd2> d = Zy::createView<Zy::SchemaEntityDefEd2>(Zy::CLSID_SchemaEntityImpl, "zuvadodid");
  if (d) d->setName(name);
  return d;
}

inline Zy::ComRef<Zy::SchemaEd2> newSchema() {
  return Zy::createView<Zy::SchemaEd2>(Zy::CLSID_SchemaImpl, "zuvadodid");
}

template <class I>
Zy::ComRef<I> create(const Com::Guid& clsid) {
  return Zy::createView<I>(clsid, "zuvadodid");
}

// The definition's name at an index of the schema.
inline std::string nameAt(Zy::SchemaEd* schema, u32 index) {
  Zy::ComRef<Zy::SchemaEntityDefEd> d;
  schema->entity(index, d.out());
  return d ? d->name().cStr() : "";
}

// Reads the text into the schema with the options; the result code.
inline ZyResult readText(Zy::SchemaEd* schema, const std::string& text, u32 options, Com::Unknown* context) {
  machtest::TextReadStream* stream = new machtest::TextReadStream(text);
  const ZyResult r = schema->read(stream, options, context);
  stream->Release();
  return r;
}

// The text the writer makes of a definition or a schema.
template <class Writable>
std::string written(Writable* item, u32 options, ZyResult* result = nullptr) {
  machtest::TextWriteStream* stream = new machtest::TextWriteStream;
  const ZyResult r = item->write(stream, options, nullptr);
  if (result) *result = r;
  const std::string text = stream->text;
  stream->Release();
  return text;
}

}  // namespace schematest

// The API's fixture: a store and knowledge base over a temporary host0
// directory, so that references find objects by name.
class SchemaTest : public ApiTest {};
