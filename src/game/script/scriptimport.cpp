/*
 * Finds an imported script's text by trying a contained name as a file below each import path in
 * turn, and falls back to the stored clip of that name when no file opens.
 */
#include "game/script/scriptimport.h"

#include <cstring>

#include "net/stream.h"

namespace Zy {

namespace {

// The file's read stream, or null when it does not open.
Net::ReadStream* openFile(const Utils::String& path) {
  Net::FileStream* file = nullptr;
  if (Com::createInstance(Net::CLSID_FileStreamImpl, nullptr, Net::FileStream::IID, reinterpret_cast<void**>(&file),
                          Net::kModuleName) < 0 ||
      !file)
    return nullptr;
  Utils::String withSuffix(path);
  withSuffix += ".zysc";
  Net::ReadStream* read = nullptr;
  // The path as given wins over the one with the suffix. The queried interface carries its own
  // reference, so file can be released afterwards.
  if (file->open(path.cStr(), false) >= 0 || file->open(withSuffix.cStr(), false) >= 0)
    file->QueryInterface(Net::ReadStream::IID, reinterpret_cast<void**>(&read));
  file->Release();
  return read;
}

}  // namespace

bool isContainedImportName(const char* name) {
  if (!name || !*name) return false;
  if (name[0] == '/' || std::strchr(name, ':') || std::strchr(name, '\\')) return false;
  const char* part = name;
  while (true) {
    const char* end = std::strchr(part, '/');
    const size_t n = end ? (size_t)(end - part) : std::strlen(part);
    // Only a whole part of two dots is refused: "a/../b" fails, while "a..b/c" passes.
    if (n == 2 && part[0] == '.' && part[1] == '.') return false;
    if (!end) return true;
    part = end + 1;
  }
}

ZyResult findScriptImport(ZytScriptManager* manager, const char* name, Net::ReadStream** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!name) return ZY_E_LISTENER_NOT_REGISTERED;
  if (manager && isContainedImportName(name)) {
    const u32 n = manager->importPathCount();
    for (u32 i = 0; i < n; ++i) {
      Utils::String path;
      // An empty path has to be skipped, since adding "/" and the name to it would give an
      // absolute path.
      if (manager->importPath(i, &path) < 0 || path.isEmpty()) continue;
      path += "/";
      path += name;
      if (Net::ReadStream* stream = openFile(path)) {
        *out = stream;
        return ZY_OK;
      }
    }
  }
  const Clip clip = Clip::find(name, nullptr);
  if (!clip.isValid()) return ZY_E_LISTENER_NOT_REGISTERED;
  return clip.openStream(out);
}

}  // namespace Zy
