/*
 * Builds the class description of Thing from its declared field and writes the description's bytes
 * out as Thing.class, and registers the ZytKB class name.
 */
#include "api_fixture.h"

#include "kernel/store/classdecl.h"
#include "kernel/store/metaobj.h"

ZY_DECLARE_STORED(Thing, "LZytStorable<LThing;>;", ZY_FIELD("I", number))

bool installTestClassFiles(const std::string& hostDir) {
  const ZytOIDRef<> meta = buildClassDescription(*findClassDecl("Thing"));
  StorablePtr hold;
  meta.deref(hold);
  const ZytMetaObject* description = dynamic_cast<ZytMetaObject*>(hold.get());
  // A description of another type, or none, fails the set-up before a file is created.
  if (!description) return false;
  std::ofstream out(hostDir + "/classes/Thing.class", std::ios::binary);
  out.write(reinterpret_cast<const char*>(description->bytes()), description->byteLength());
  return out.good();
}

void markKnowledgeDatabases() {
  static ZytOIDRefBase marker;
  if (marker.isNull()) registerStorableClass(marker, String("ZytKB"), nullptr, nullptr, 0);
}
