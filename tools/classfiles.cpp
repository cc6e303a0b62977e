// classfiles: writes the class file of every stored class declared in the
// engine, as <dir>/<Name>.class. Fails on two classes with one stored name
// and on a name that is no plain file name.
//
//   classfiles <dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "kernel/store/classdecl.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/metaobj.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: classfiles <dir>\n");
    return 2;
  }
  const fs::path dir(argv[1]);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "classfiles: cannot make %s\n", argv[1]);
    return 1;
  }
  // Files of classes no longer declared must not linger.
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".class") fs::remove(e.path());

  const JCLoader names(nullptr, String());
  std::set<std::string> seen;
  for (u32 i = 0; i < classDeclCount(); ++i) {
    const ClassDecl& decl = *classDeclAt(i);
    const String name = decl.name();
    if (names.classFilePath(name).isEmpty()) {
      std::fprintf(stderr, "classfiles: \"%s\" is no class file name\n", name.cStr());
      return 1;
    }
    if (!seen.insert(name.cStr()).second) {
      std::fprintf(stderr, "classfiles: two classes are stored as %s\n", name.cStr());
      return 1;
    }
    const ZytOIDRef<> ref = buildClassDescription(decl);
    StorablePtr hold;
    ref.deref(hold);
    const ZytMetaObject* meta = dynamic_cast<ZytMetaObject*>(hold.get());
    if (!meta) {
      std::fprintf(stderr, "classfiles: cannot describe %s\n", name.cStr());
      return 1;
    }
    const fs::path file = dir / (std::string(name.cStr()) + ".class");
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(meta->bytes()), meta->byteLength());
    if (!out) {
      std::fprintf(stderr, "classfiles: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
