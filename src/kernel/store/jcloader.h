// The class loader: supplies a class description that an index lacks, from
// a class file named after the class or by instantiating a template.
#pragma once

#include "kernel/store/oididx.h"
#include "kernel/store/oidref.h"
#include "utils/zstring.h"

class OIDIndexable;
class VolumeHeader;

class JCLoader {
public:
  // Without a directory, class files are read from the program's own
  // "classes" folder.
  explicit JCLoader(OIDIndexable* index) : m_index(index), m_directory(defaultDirectory()) {}
  JCLoader(OIDIndexable* index, const String& directory) : m_index(index), m_directory(directory) {}

  // The root names a directory without a closing separator ("host0:" +
  // the program's directory), so the folder is joined with one.
  static String defaultDirectory() { return String("root:/classes/"); }

  ZytOIDRef<> find(const String& name);
  ZytOIDRef<> load(const String& name);

  OIDIndexable* index() const { return m_index; }
  // The directory class files are read from ("" is the file layer's own
  // current place).
  const String& directory() const { return m_directory; }
  void setDirectory(const String& directory) { m_directory = directory; }
  // The volume loaded descriptions are interned into; null: the store's
  // target volume for new objects.
  VolumeHeader* volume() const { return m_volume; }
  void setVolume(VolumeHeader* volume) { m_volume = volume; }

  // The file a class name is read from, or an empty text for a name that
  // would reach outside the directory.
  String classFilePath(const String& name) const;

private:
  OIDIndexable* m_index;
  String m_directory;
  VolumeHeader* m_volume = nullptr;
};

// Walks the class descriptions stored in one OID index, in key order.
class ClassDescriptionIterator {
public:
  explicit ClassDescriptionIterator(OIDIndex* index);
  ~ClassDescriptionIterator();

  // Null once the walk is over.
  ZytOIDRef<> current();
  void next();

private:
  ClassDescriptionIterator(const ClassDescriptionIterator&) = delete;
  ClassDescriptionIterator& operator=(const ClassDescriptionIterator&) = delete;

  void advance();

  OIDTree::Cursor* m_cursor;
};
