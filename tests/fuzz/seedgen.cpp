// Writes the seeds that the engine's own writers make, one folder per fuzz
// target under the folder given: volumes (field-by-field objects with their
// class descriptions, a knowledge base, clips, a world), data streams, class
// descriptions and terms, descriptor texts with stored values, and the
// voice driver's and sample loader's wire records.
//
//   zy_fuzz_seedgen OUT
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clip/clip.h"
#include "declared_classes.h"
#include "fuzz_classes.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "image/source.h"
#include "iopmodules/bankfill/bankfill.h"
#include "iopmodules/voicebox/voicebox.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbscope.h"
#include "kernel/kb/kbterm.h"
#include "kernel/kb/termlang.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/dstream.h"
#include "kernel/store/memmedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "net/stream.h"
#include "residency/clump.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "support/classfiles.h"
#include "support/letgo.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "world/body.h"
#include "world/camera.h"
#include "world/cell.h"
#include "world/clipstream.h"
#include "world/clusterinst.h"
#include "world/environ.h"
#include "world/imesh.h"
#include "world/light.h"
#include "world/lod.h"
#include "world/mesh.h"
#include "world/mover.h"
#include "world/polygon.h"
#include "world/portal.h"
#include "world/region.h"
#include "world/skin.h"
#include "world/surface.h"

namespace {

// The output folder from the command line. main sets it before the first seed is made, and save
// puts the folders of the targets below it.
std::string g_out;

// Writes one seed as g_out/target/name and replaces a file already there. The answer of mkdir is
// ignored because the folder exists from the second seed of a target on; a folder that is really
// missing shows up as a failed fopen.
void save(const char* target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_out + "/" + target;
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // A short write ends the generator with status 1, so a run that finishes has no seed cut off at
  // this step. Empty bytes pass, since 0 written equals 0 wanted.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "seedgen: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

// The length is given explicitly, so zero bytes inside the stream stay in the string.
std::string bytesOf(const DStream& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.length()); }

// ---- populated objects of the fuzz classes --------------------------------

FzScalars* newScalars() {
  FzScalars* s = new FzScalars();
  // The unsigned values lie above the signed range of their width: 250, 60000 and 4000000000 turn
  // negative if read as signed 8, 16 and 32 bit numbers. The double -2.5e300 is far outside what a
  // float can hold. A field read with the wrong sign or width therefore shows.
  s->b = -5;
  s->ub = 250;
  s->s = -1234;
  s->us = 60000;
  s->i = -1;
  s->ui = 4000000000u;
  s->l = -1234567890123L;
  s->ul = 0xFEDCBA9876543210ul;
  s->f = 1.25f;
  s->d = -2.5e300;
  s->z = true;
  return s;
}

// The ref given ends up in the record's reference field. genericVolume passes a stored class
// description, so the volume holds a link from one object to another; descriptors passes a null
// reference because it has no volume to point into.
FzRecord* newRecord(const ZytOIDRefBase& ref) {
  FzRecord* r = new FzRecord();
  r->n = 7;
  r->inner = {1, 2.5};
  r->pair[0] = {3, 4.5};
  r->pair[1] = {5, 6.5};
  std::strcpy(r->name, "walker");
  r->ref = ref;
  // The count and the length of the values array are both 3 and have to change together.
  r->count = 3;
  r->values = new int[3]{10, -20, 30};
  r->owned = new FzInner{8, 9.5};
  // The alias shares the object behind owned, and self points back at the record. The writer thus
  // meets one object through two pointers and also a cycle, neither of which a plain tree of
  // fields would give it.
  r->alias = r->owned;
  r->self = r;
  r->done = true;
  return r;
}

// The shape pointer receives an FzSquare, a more specific class than the FzShape that descriptors
// lists for it, so the seed has to carry the class of the object itself. The child adds a second
// nested object.
FzOwner* newOwner() {
  FzOwner* o = new FzOwner();
  FzSquare* square = new FzSquare();
  square->sides = 4;
  square->side = 1.5f;
  o->shape = square;
  o->child = newScalars();
  o->tag = -3;
  return o;
}

// Ends the generator when memory for a seed's set-up is refused.
void need(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "seedgen: out of memory for %s\n", what);
  std::exit(1);
}

// ---- volumes ----------------------------------------------------------------

RAMedia* memMedia(const String& path) { return new MemMedia(path.cStr()); }

// Returns only when openVolume answered ZY_OK; any other answer ends the process, so callers use
// the volume without a check. The media factory must be set to memMedia beforehand, because
// closeAndSave later takes the bytes from MemFiles.
VolumeHeader* openNew(const char* name) {
  VolumeHeader* v = nullptr;
  if (ObjectStore::instance()->openVolume(String(name), VolumeHeader::ACCESS_WRITE, 1, 7, &v) != ZY_OK) {
    std::fprintf(stderr, "seedgen: cannot make volume %s\n", name);
    std::exit(1);
  }
  return v;
}

// The name must be the one given to openNew, since it is also the key under which MemFiles holds
// the bytes. The order matters: pending objects are flushed, loaded ones let go, and the volume
// closed before the bytes are fetched, so that whatever closing writes is part of the seed.
void closeAndSave(VolumeHeader* v, const char* name, const char* target = "volume") {
  ObjectStore* store = ObjectStore::instance();
  store->flushAll();
  letGoOfLoaded(v);
  store->closeVolume(v);
  save(target, name, MemFiles::get(name));
}

// A description made in memory and stored in the volume.
ZytOIDRef<> storeClass(VolumeHeader* v, const fuzz::ClassDef& def) {
  ClassIndex scratch;
  ZytOIDRef<> ref = fuzz::buildClass(scratch, def);
  // The description was built in scratch, which ends with this call. Its owner is cleared and the
  // name table emptied first, so the description goes into the volume without a tie to the
  // temporary index.
  ref->setOwner(nullptr);
  scratch.byName.clear();
  instanceOf(ref)->setModified(true);
  ObjectStore::instance()->intern(ref, v);
  return ref;
}

// Stores a freshly made object under the class description given. The pin holds the object during
// the call, so a caller can pass the result of new directly. The class reference is set before the
// object is handed to the store.
void internAs(ZytStorableBase* object, const ZytOIDRefBase& meta, VolumeHeader* v) {
  StorablePtr pin(object);
  object->record()->setClassReference(meta);
  ObjectStore::instance()->intern(object->record(), v);
}

void genericVolume() {
  VolumeHeader* v = openNew("generic.zy");
  const std::vector<fuzz::ClassDef> defs = fuzz::classDefs();
  ZytOIDRef<> scalars, record, owner;
  for (const fuzz::ClassDef& d : defs) {
    const ZytOIDRef<> ref = storeClass(v, d);
    // The three references are picked up by name while the descriptions are stored, so the order
    // of classDefs does not matter here. They have to be filled before the objects below, which
    // use them as their classes.
    if (d.name == "FzScalars") scalars = ref;
    if (d.name == "FzRecord") record = ref;
    if (d.name == "FzOwner") owner = ref;
  }
  internAs(newScalars(), scalars, v);
  internAs(newRecord(scalars), record, v);
  internAs(newOwner(), owner, v);
  closeAndSave(v, "generic.zy");
}

void knowledgeVolume() {
  VolumeHeader* v = openNew("kb.zy");
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> root;
  ZytKBScope::createForVolume(v, root);
  // The new scope is flushed to the volume before openVolumeScope looks for it there.
  ObjectStore::instance()->flushAll();
  kb->openVolumeScope(v);
  ZytKBScope* scope = kb->scopeOfVolume(v);
  ZytOIDRef<> door, colour, red;
  scope->findOrCreateConcept("door", door);
  scope->findOrCreateConcept("colour", colour);
  scope->findOrCreateConcept("red", red);
  scope->assertFact(door, colour, red, true);
  // Together with red, door ends up with 41 facts under the same colour concept, so the seed holds
  // a long run of facts that differ in their last part and not just single ones.
  for (int i = 0; i < 40; ++i) {
    ZytOIDRef<> tag;
    scope->findOrCreateConcept(("tag" + std::to_string(i)).c_str(), tag);
    scope->assertFact(door, colour, tag, false);
  }
  // Here the value of a fact is a constant, the integer 42, in place of a named concept, so the
  // volume also holds a stored constant.
  ZytKBConstValue* count = new ZytKBConstValue(new ZytKBConstValueInt(42));
  const ZytOIDRef<> countRef = count->record();
  scope->assertFact(red, colour, countRef, false);
  // The scope closes while its volume is still open. The knowledge base itself is reset after the
  // volume has closed, so the next user starts with a new one.
  kb->closeVolumeScope(v);
  closeAndSave(v, "kb.zy");
  KnowledgeBase::reset();
}

void clipVolume() {
  VolumeHeader* v = openNew("clip.zy");
  const u16 none = 0;
  // The class descriptions are written by hand. A descriptor such as "*(size)B" is an array whose
  // length stands in the field size, so that field must keep its name. ZytClipEntry comes first
  // because the entries field of ZytClip names it.
  const std::vector<fuzz::ClassDef> defs = {
      {"ZytClipEntry", "", {{false, "start", "I", none}, {false, "packet", "@", none}, {false, "size", "I", none}}},
      {"ZytPacket",
       "LZytStorable<LZytPacket;>;",
       {{false, "size", "I", none}, {false, "timeStamp", "J", none}, {false, "data", "*(size)B", none}}},
      {"ZytClip",
       "LZytStorable<LZytClip;>;",
       {{false, "creationDate", "D", none},
        {false, "modificationDate", "D", none},
        {false, "typeLength", "I", none},
        {false, "contentType", "*(typeLength)B", none},
        {false, "entryCount", "I", none},
        {false, "entries", "*(entryCount)LZytClipEntry;", none},
        {false, "packetCapacity", "I", none},
        {false, "reserved", "I", none}}},
  };
  // Each round overwrites meta, which leaves it at the last description, ZytClip. The clips below
  // take it as their class, so ZytClip has to stay last in the list.
  ZytOIDRef<> meta;
  for (const fuzz::ClassDef& d : defs) {
    meta = storeClass(v, d);
    instanceOf(meta)->applySignature();
  }
  std::vector<u8> bytes(2500);
  // The product alone repeats after 256 bytes. The shift adds 1 more for each further 512 bytes:
  // bytes 0 and 256 are both 0, and byte 512 is 1. Blocks taken from different places can so be
  // told apart.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = u8(i * 167 + (i >> 9));
  const char* types[] = {"image/png", "audio/pcm/8000/mono"};
  for (const char* type : types) {
    ZytClip* clip = new ZytClip();
    StorablePtr pin(clip);
    clip->setContentType(type);
    clip->setPacketCapacity(1000);
    clip->record()->setClassReference(meta);
    ObjectStore::instance()->intern(clip->record(), v);
    // With a packet capacity of 1000, 2500 bytes need at least three packets.
    clip->write(0, bytes.data(), u32(bytes.size()), nullptr);
    // This write starts at 3000 while the first ended at 2500, which leaves 500 bytes in between
    // that no write has touched.
    clip->write(3000, bytes.data(), 100, nullptr);
  }
  // A picture the engine's PNG writer puts through a clip stream, in small
  // packets.
  ZytClip* picture = new ZytClip();
  StorablePtr pin(picture);
  picture->setContentType(String("image/png"));
  picture->setPacketCapacity(200);
  picture->record()->setClassReference(meta);
  ObjectStore::instance()->intern(picture->record(), v);
  Net::ReadStream* in = ZytClipStream::open(picture->record());
  void* out = nullptr;
  // The clip stream is opened for reading and asked for its writing side. Both pointers are
  // references of their own and are released separately at the end.
  in->QueryInterface(Net::WriteStream::IID, &out);
  Image::Pixmap* map = Utils::retainObject(new Image::Pixmap(12, 9, Image::getFormat(Image::FORMAT_8888)));
  // The factors keep each channel within its byte. At x = 11 the red part is 0xE70000, at y = 8
  // the green part is 0xE000, and neither carries into the next byte. The top byte stays 0x80 and
  // the lowest stays 0.
  for (u32 y = 0; y < 9; ++y)
    for (u32 x = 0; x < 12; ++x) map->format()->setPixel(int(x), int(y), 0x80000000u | x * 0x150000u | y * 0x1C00u, map);
  Image::Destination* writer = Utils::retainObject(Image::openDestination(static_cast<Net::WriteStream*>(out), map));
  // If no writer opens for the pixmap, this step is left out and the clip is stored without the
  // picture.
  if (writer) writer->write();
  // The writer goes first, before the pixmap and the stream it was opened on.
  Utils::releaseObject(writer);
  Utils::releaseObject(map);
  static_cast<Net::WriteStream*>(out)->Release();
  in->Release();
  closeAndSave(v, "clip.zy");
}

// ---- world geometry ------------------------------------------------------------

// The class a descriptor names ("L" name ";" after any pointer, array and
// count prefixes), or an empty text.
std::string namedClass(const char* d) {
  // The loop steps over the prefixes. In "*(entryCount)LZytClipEntry;" it passes the star, jumps
  // from the opening to the closing bracket and stops at L, and the result is "ZytClipEntry". A
  // plain type such as "I" gives an empty text.
  while (*d == '*' || *d == '[' || *d == '(' || (*d >= '0' && *d <= '9')) {
    if (*d == '(') d = std::strchr(d, ')') ? std::strchr(d, ')') : d;
    ++d;
  }
  // Both the leading L and a closing semicolon are needed; without either one the answer is empty.
  const char* end = *d == 'L' ? std::strchr(d, ';') : nullptr;
  return end ? std::string(d + 1, end) : std::string();
}

// The descriptions an object of each named class needs (its parents and
// the classes its fields name, all the way down), each after those: a
// description is laid out when it is filed.
void internDescriptions(VolumeHeader* v, std::vector<std::string> wanted) {
  // The list grows while it is walked, so new names get their own turn later. The loop goes by
  // index because push_back may move the elements, which would break iterators and references into
  // the list.
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ClassDecl* d = findClassDecl(wanted[i].c_str());
    if (!d) continue;
    std::vector<std::string> more;
    // The parents stand in one text, separated by spaces, and are taken one after the other. A
    // null or empty text means there are none.
    for (const char* p = d->super; p && *p;) {
      more.push_back(namedClass(p));
      p = std::strchr(p, ' ');
      if (p) ++p;
    }
    for (u32 f = 0; f < d->fieldCount; ++f) more.push_back(namedClass(d->fields[f].descriptor));
    // A name is added only if it has a description and is not yet listed. This is what ends the
    // search when classes name each other.
    for (const std::string& m : more)
      if (!m.empty() && findClassDecl(m.c_str()) && std::find(wanted.begin(), wanted.end(), m) == wanted.end())
        wanted.push_back(m);
  }
  std::vector<std::string> done;
  // Repeats passes over the list until one files nothing. If A has a field of class B and the list
  // is A, B, the first pass skips A and files B, the second files A, and the third changes nothing
  // and ends the loop. Classes that wait for each other do not become ready, but they cannot keep
  // it running either.
  for (bool progress = true; progress;) {
    progress = false;
    for (const std::string& name : wanted) {
      // The list can hold a name twice, since geometryVolume passes one name per object and
      // several objects are surfaces. This test keeps a description from being filed a second
      // time.
      if (std::find(done.begin(), done.end(), name) != done.end()) continue;
      const ClassDecl* d = findClassDecl(name.c_str());
      if (!d) continue;
      // Parents and the classes of fields go first.
      std::vector<std::string> before;
      for (const char* p = d->super; p && *p;) {
        before.push_back(namedClass(p));
        p = std::strchr(p, ' ');
        if (p) ++p;
      }
      for (u32 f = 0; f < d->fieldCount; ++f) before.push_back(namedClass(d->fields[f].descriptor));
      bool ready = true;
      // A needed class does not hold this one back if it is empty, is the class itself, or has no
      // description; otherwise it must have been filed already. Without the test for its own name,
      // a class with a field of its own type would wait forever.
      for (const std::string& b : before)
        ready = ready && (b.empty() || b == name || !findClassDecl(b.c_str()) ||
                          std::find(done.begin(), done.end(), b) != done.end());
      if (!ready) continue;
      ObjectStore::instance()->intern(buildClassDescription(*d), v);
      done.push_back(name);
      progress = true;
    }
  }
}

// A volume of geometry: the descriptions, then every object made.
void geometryVolume(const char* name, void (*make)(std::vector<StorablePtr>&)) {
  VolumeHeader* v = openNew(name);
  std::vector<StorablePtr> objects;
  make(objects);
  std::vector<std::string> classes;
  // The names are taken from the objects made, so a new kind of object in one of the make
  // functions brings in its description without a change here.
  for (StorablePtr& o : objects) classes.push_back(o->className().cStr());
  internDescriptions(v, classes);
  for (StorablePtr& o : objects) ObjectStore::instance()->intern(o->record(), v);
  // The holds are dropped before the volume closes, so that the objects can be let go of with it.
  objects.clear();
  closeAndSave(v, name, "geom");
}

// The list holds the object, and the plain pointer returned is valid as long as the list keeps it.
// The order of the calls is also the order in which geometryVolume stores the objects.
template <typename T>
T* keepIn(std::vector<StorablePtr>& objects, T* object) {
  objects.emplace_back(object);
  return object;
}

// Each call makes another surface, so two shapes share one only where the caller keeps the
// reference, as imeshObjects does.
ZytOIDRef<> newSurface(std::vector<StorablePtr>& objects) {
  return ZytOIDRef<>(keepIn(objects, new ZytSurface())->record());
}

void meshObjects(std::vector<StorablePtr>& o) {
  ZytMesh* m = keepIn(o, new ZytMesh());
  m->addBox(Box3f{{0, 0, 0}, {1, 2, 3}}, newSurface(o));
  m->addRod(Vec3f{0, 0, 0}, Vec3f{4, 1, 0}, newSurface(o), 0.25f);
  // Removing a triangle after both shapes are in gives a mesh that has been edited, not just
  // filled.
  m->removeTriangle(5);
}

void skinObjects(std::vector<StorablePtr>& o) {
  ZytSkin* s = keepIn(o, new ZytSkin(2));
  s->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, newSurface(o));
  // The two weights of a vertex add up to 1. Vertex 4 gets 0.75 at index 1 and 0.25 at index 4.
  // For vertices 1, 2, 15, 16 and 17 both remainders are equal, so the two calls name the same
  // index.
  for (u32 w = 1; w < 25; ++w) {
    s->setWeight(w, (s32)(w % 3), 0.75f);
    s->setWeight(w, (s32)(w % 5), 0.25f);
  }
}

void imeshObjects(std::vector<StorablePtr>& o) {
  ZytIntersectionMesh* m = keepIn(o, new ZytIntersectionMesh());
  const ZytOIDRef<> a = newSurface(o), b = newSurface(o);
  // The triangles lie on a grid of 8 columns and 5 rows: i = 10 starts at column 2, row 1.
  // Multiples of 3 take surface b, which gives 14 triangles with b and 26 with a.
  for (int i = 0; i < 40; ++i)
    m->addTriangle(Vec3f{(float)(i % 8), 0, (float)(i / 8)}, Vec3f{(float)(i % 8) + 1, 0.5f, (float)(i / 8)},
                   Vec3f{(float)(i % 8), 0, (float)(i / 8) + 1}, i % 3 ? a : b);
  // The tree is built once the last triangle is in, so that it covers them all.
  m->buildTree();
}

void clusterObjects(std::vector<StorablePtr>& o) {
  ZytCluster* c = keepIn(o, new ZytCluster());
  c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  // This rotation is 90 degrees about the y axis, next to the identity rotations of the other two
  // transforms.
  c->addTransform(Vec3f{2, 0, 0}, Vec3f{1, 2, 1}, Quat4f{0, 0.70710678f, 0, 0.70710678f}, 0);
  c->addTransform(Vec3f{0, 3, 0}, Vec3f{0.5f, 0.5f, 0.5f}, Quat4f{0, 0, 0, 1}, 1);
  ZytMesh* box = keepIn(o, new ZytMesh());
  box->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, newSurface(o));
  ZytIntersectionMesh* im = keepIn(o, new ZytIntersectionMesh());
  im->addTriangle(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 0, 1}, newSurface(o));
  im->buildTree();
  // The same box hangs on transforms 0 and 1, and the intersection mesh is used again by the
  // transition and the instance below. The volume therefore has several references to one stored
  // object.
  c->addGeom(0, box->record());
  c->addGeom(1, box->record());
  c->addGeom(2, im->record());
  ZytTransition* t = keepIn(o, new ZytTransition());
  t->setTarget(0, box->record());
  t->setTarget(1, im->record());
  // The references nest here: the cluster names the detail holder, that one names the transition,
  // and the transition names the two meshes. A reader has to follow three steps to reach a
  // triangle.
  ZytLodHolder* l = keepIn(o, new ZytLodHolder());
  l->setTarget(0, t->record());
  l->setLodRange(5);
  c->addGeom(2, l->record());
  ZytMover* m = keepIn(o, new ZytMover());
  ZytClusterInstance* i = keepIn(o, new ZytClusterInstance(m->record(), c->record()));
  ZytClusterPose p;
  p.translation = Vec3f{1, 1, 1};
  p.scale = Vec3f{1, 1, 1};
  p.rotation[0] = p.rotation[1] = p.rotation[2] = 0;
  p.rotation[3] = 16384;
  i->setTransformPose(1, p);
  i->addGeom(0, im->record());
  keepIn(o, new ZytTransitionInstance(m->record(), t->record()))->setPosition(1);
}

void geometryVolumes() {
  // Applies to all the volumes opened below. It is put back to null at the end so that
  // worldVolume, which writes to a host directory and reads the file from there, does not get
  // memory files.
  VolumeHeader::setMediaFactory(&memMedia);
  geometryVolume("mesh.zy", &meshObjects);
  geometryVolume("skin.zy", &skinObjects);
  geometryVolume("imesh.zy", &imeshObjects);
  geometryVolume("cluster.zy", &clusterObjects);
  VolumeHeader::setMediaFactory(nullptr);
}

// ---- clumps -----------------------------------------------------------------------

// A clip of some packets, a clump of the packets with their element ranges
// (as the commit gives them) and a tree holding the clump; damaged: one
// entry's class outside the table, one element past the file.
void clumpVolume(const char* name, bool damaged) {
  VolumeHeader* v = openNew(name);
  ObjectStore* store = ObjectStore::instance();
  internDescriptions(v, {"ZytClip", "ZytPacket", "ZytClump", "ZytClumpTree"});
  ZytClip* clip = new ZytClip();
  StorablePtr clipHold(clip);
  store->intern(clip->record(), v);
  clip->setContentType(String("application/octet-stream"));
  // The data must fill at least two packets, because the damaged form changes entry 1 as well as
  // entry 0.
  std::string bytes(0x1ffe0 + 500, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  u32 written = 0;
  clip->write(0, bytes.data(), u32(bytes.size()), &written);
  ZytClump* clump = new ZytClump(ZytOIDRef<>(), clip->record());
  StorablePtr clumpHold(clump);
  // The packets go in with their position in the clip, so entry i of the clump belongs to packet i
  // of the clip. The loop that sets the ranges relies on this.
  for (u32 i = 0; i < clip->packetCount(); ++i) clump->insertEntry(clip->entryAt(i).packet, i);
  store->intern(clump->record(), v);
  // The positions and sizes of the packets are read below, so the packets have to be written out
  // first.
  store->flushAll();
  // The start values make the first packet set both ends. Packets at 4096 with 1000 bytes and at
  // 6000 with 500 bytes would give low 4096 and high 6500.
  u32 low = 0xFFFFFFFFu, high = 0;
  for (u32 i = 0; i < clump->entryCount(); ++i) {
    const ZytOIDRef<>& packet = clip->entryAt(i).packet;
    clump->setEntryRange(i, packet->dataPosition(), packet->dataSize());
    low = std::min(low, packet->dataPosition());
    high = std::max(high, packet->dataPosition() + packet->dataSize());
  }
  if (damaged) {
    // The damage comes after low and high have been taken, so the data range set below is the true
    // one in both forms and just the entries are wrong. The second range ends at 0x80000F00,
    // beyond the largest signed 32 bit number.
    const_cast<ZytClumpEntry&>(clump->entry(0)).classIndex = 7;
    clump->setEntryRange(1, 0x7FFFFF00u, 0x1000u);
  }
  clump->setDataRange(low, high);
  ZytClumpTree* tree = new ZytClumpTree();
  StorablePtr treeHold(tree);
  ZytClumpSlot slot;
  slot.destination = clip->record();
  slot.clump = clump->record();
  Utils::Vector<ZytClumpSlot*> slots;
  need(slots.append(&slot) >= 0, "a clump slot");
  tree->takeSlots(slots);
  store->intern(tree->record(), v);
  // The three holds go before the volume closes; until then they keep the objects alive while raw
  // pointers to them are in use.
  clipHold.release();
  clumpHold.release();
  treeHold.release();
  closeAndSave(v, name, "clump_entries");
}

void clumpVolumes() {
  VolumeHeader::setMediaFactory(&memMedia);
  clumpVolume("clump.zy", false);
  clumpVolume("damaged.zy", true);
  VolumeHeader::setMediaFactory(nullptr);
}

void volumes() {
  VolumeHeader::setMediaFactory(&memMedia);
  // A volume into which nothing was stored, as the smallest seed a volume target can get.
  closeAndSave(openNew("empty.zy"), "empty.zy");
  genericVolume();
  knowledgeVolume();
  clipVolume();
  VolumeHeader::setMediaFactory(nullptr);
}

// ---- a world ------------------------------------------------------------------

// Two cells joined by a pair of portals, as the world's own classes store
// them: movers with bodies, motion and a child, a body with surface
// overrides, a camera, a light, a region, an environment with its light
// entries, portal instances (one destination by reference, one by a name
// of the knowledge base). Written through the host media with the build's
// class descriptions imported on intern.
class WorldSeed {
public:
  // Holds the object for the life of the WorldSeed and notes it for storing. worldVolume stores
  // the objects in the order in which they were kept.
  template <typename T>
  T* keep(T* object) {
    pins.emplace_back(object);
    objects.push_back(object);
    return object;
  }

  // The parent link is made before the position is set, so the position is applied to a mover
  // already in its place in the tree.
  ZytMover* mover(const ZytOIDRefBase& parent, const Vec3f& at) {
    ZytMover* m = keep(new ZytMover());
    m->setParent(parent, true, false);
    m->setPositionRelativeTo(ZytOIDRef<>(), at);
    return m;
  }

  ZytRegion* region(const Vec3f& lo, const Vec3f& hi) { return keep(new ZytRegion(Box3f{lo, hi})); }

  ZytPortal* portal() {
    ZytPortal* p = keep(new ZytPortal());
    ZytPolygon* polygon = new ZytPolygon();
    // The corners form a square of side 2 at z = 0, running counterclockwise as seen from positive
    // z. That agrees with the plane set next, whose normal is (0, 0, 1) at distance 0; change one
    // and the other must follow.
    for (const Vec3f& v : {Vec3f{-1, -1, 0}, Vec3f{1, -1, 0}, Vec3f{1, 1, 0}, Vec3f{-1, 1, 0}}) polygon->addVertex(v);
    polygon->setPlane(Plane{{0, 0, 1}, 0});
    polygon->setFlags(ZytPolygon::NEEDS_ORDERING);
    // Called once the corners, the plane and the flags are all in place.
    polygon->update();
    p->setPolygon(polygon);
    return p;
  }

  // The pins hold the references and the other list holds plain pointers to the same objects, so
  // an entry in objects is valid only while its pin is there.
  std::vector<StorablePtr> pins;
  std::vector<ZytStorableBase*> objects;
};

// damaged: the same world with stored mover links setParent never makes:
// a child cycle, a row that loops and a child listed in two rows.
void worldVolume(bool damaged) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "zyseedXXXXXX").string();
  // mkdtemp writes the final name over the six X in place, so dir holds the real path afterwards.
  if (!mkdtemp(&dir[0]) || !installClassFiles(dir)) {
    std::fprintf(stderr, "seedgen: no host directory with class files\n");
    std::exit(1);
  }
  // The variable has to be set before sysStartup, so that the "host0:" name below leads to the new
  // directory. The reset before it clears what an earlier start left, which matters because main
  // makes two worlds.
  setenv("ZY_HOST0_DIR", dir.c_str(), 1);
  sysStartupReset();
  sysStartup("");
  KnowledgeBase::reset();
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* v = nullptr;
  ZytOIDRef<> scope;
  // The three steps depend on each other and run from left to right: the scope needs an open
  // volume, and it must exist before it can be opened. The first failure skips the rest.
  if (store->openVolume(String("host0:world.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v) != ZY_OK ||
      !ZytKBScope::createForVolume(v, scope) || KnowledgeBase::instance()->openVolumeScope(v) != ZY_OK) {
    std::fprintf(stderr, "seedgen: cannot make the world volume\n");
    std::exit(1);
  }
  {
    WorldSeed w;
    ZytEnvironment* env = w.keep(new ZytEnvironment());
    env->setFogStart(3);
    env->setFogEnd(40);
    env->setFogging(1);
    env->setSkyBox(w.region(Vec3f{-50, -50, -50}, Vec3f{50, 50, 50})->record());
    // With two entries, 1 is the last valid index. Entry 0 stays as setEntries leaves it.
    env->setEntries(2);
    env->setEntry(1, Vec3f{0, -1, 0}, Vec3f{1, 0.5f, 0.25f});
    ZytCell* cells[2] = {w.keep(new ZytCell()), w.keep(new ZytCell())};
    cells[0]->setEnvironment(env->record());
    ZytPortal* portal = w.portal();
    ZytPortalInstance* doors[2];
    ZytMover* doorMovers[2];
    for (int i = 0; i < 2; ++i) {
      // Each door hangs under the root mover of its own cell, while both name the same portal
      // object. The pair is therefore two instances of one shape.
      ZytMover* m = doorMovers[i] = w.mover(cells[i]->rootMover(), Vec3f{10, 0, 0});
      doors[i] = w.keep(new ZytPortalInstance(m->record(), portal->record()));
    }
    doors[0]->setDestination(doors[1]->record());
    // The name has to match the one given to doors[0] near the end. Together with the reference
    // above it leads each door to the other, once directly and once through the knowledge base.
    doors[1]->setDestinationName("way back");

    ZytMover* walker = w.mover(cells[0]->rootMover(), Vec3f{5, 0, 0});
    walker->setScale(Vec3f{1, 2, 1});
    walker->getMotion()->velocity = Vec3f{4, 0, 0};
    walker->setSpinRate(0.5f);
    ZytMover* arm = w.mover(walker->record(), Vec3f{0, 0, 2});
    ZytRegion* shape = w.region(Vec3f{-1, -1, -1}, Vec3f{1, 1, 1});
    shape->setAllFlags(CapsBoundsEvent | CapsIntersectable | CapsVisible);
    ZytRegion* surface = w.region(Vec3f{0, 0, 0}, Vec3f{1, 1, 1});
    ZytBody* body = w.keep(new ZytBody(walker->record(), shape->record()));
    // The two overrides differ in their first argument: one names a surface, the other is a null
    // reference, so both forms are stored.
    body->addOverride(surface->record(), shape->record());
    body->addOverride(ZytOIDRef<>(), surface->record());
    w.keep(new ZytBody(arm->record(), shape->record()));
    ZytLight* light = w.keep(new ZytLight());
    light->setRadius(20);
    light->setMaxAngle(0.5f);
    w.keep(new ZytBody(arm->record(), light->record()));
    w.keep(new ZytCameraInstance(arm->record()));
    if (damaged) {
      // The walker is the parent of the arm and now becomes its child as well; the arm becomes its
      // own next sibling; and it is also listed under the mover of the first door. The links are
      // written directly through the const accessors, after all regular links are made, so no
      // later setParent call meets them.
      const_cast<ZytOIDRef<>&>(arm->firstChild()) = walker->record();
      const_cast<ZytOIDRef<>&>(arm->nextSibling()) = arm->record();
      const_cast<ZytOIDRef<>&>(doorMovers[0]->firstChild()) = arm->record();
    }

    // The cells bring their own root movers, which did not pass through keep. They are added here,
    // or they would be missing from the objects stored below.
    for (ZytCell* c : cells) {
      StorablePtr root;
      c->rootMover().deref(root);
      w.pins.push_back(root);
      w.objects.push_back(root.get());
    }
    for (ZytStorableBase* o : w.objects) store->intern(o->record(), v);
    KnowledgeBase::instance()->createNamedObject(doors[0]->record(), "way back", "ZytPortalInstance");
    store->flushAll();
    // The scope is closed while its volume is still open, as in knowledgeVolume.
    KnowledgeBase::instance()->closeVolumeScope(v);
    store->closeVolume(v);
    // The pins are still held at this point, after the volume has closed. With the mark set, the
    // objects unload when w goes at the end of the block.
    for (StorablePtr& p : w.pins) p->record()->setUnloadOnRelease();
  }
  // The file is read after the volume has closed, so it is complete.
  std::ifstream in(dir + "/world.zy", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (bytes.str().empty()) {
    std::fprintf(stderr, "seedgen: the world volume is empty\n");
    std::exit(1);
  }
  // Only the world target: it lets go of movers and bodies, which name each
  // other, before the volume closes; loaded by the plain volume target they
  // would outlive it.
  save("world", damaged ? "world-damaged-links.zy" : "world.zy", bytes.str());
  // The directory goes once its bytes are saved, and the knowledge base and the system are reset,
  // so the second world starts from the same state as the first.
  fs::remove_all(dir);
  KnowledgeBase::reset();
  sysStartupReset();
}

// ---- data streams -------------------------------------------------------------

void streams() {
  // The index is here to supply a real class description, whose identity and reference go into the
  // streams. It is cleared at the end, after their last use.
  ClassIndex index;
  const ZytOIDRef<> meta = fuzz::buildClass(index, fuzz::classDefs()[1]);

  DStream values;
  values.writeUInt8(200);
  values.writeUInt16(60000);
  values.writeUInt32(4000000000u);
  values.writeInt32(-7);
  values.writeInt64(-1234567890123LL);
  values.writeUInt64(0xFEDCBA9876543210ull);
  const u32 pair[2] = {1, 2};
  values.writeWordPair(pair);
  values.writeFloat(1.25f);
  values.writeDouble(-2.5e300);
  values.writeBytes("block", 5);
  values.writeString(String("text"));
  values.writeOid(meta.oid());
  values.writeReference(meta);
  values.writeReference(ZytOIDRef<>());
  // The first byte of each seed is the target's mode byte.
  save("dstream", "values", std::string(1, '\0') + bytesOf(values));

  SIntervalSet free;
  // The two intervals do not touch, so the set has to hold both of them and not one merged range.
  free.insert(1024, 2048);
  free.insert(4096, 4160);
  VolumeRootTable roots;
  need(roots.vector().insert(VolumeRootEntry(String("KBScope"), 1040, 96)) >= 0, "a root entry");
  need(roots.vector().insert(VolumeRootEntry(String("classNameIndex"), 2064, 400)) >= 0, "a root entry");
  OIDInfo record(meta.oid());
  record.setClassReference(meta);
  record.setElement(5000, 123);

  // The same free set, root table and record are written in two ways: through writeObject here,
  // together with a constant, and by their own write below. The mode byte in front tells the
  // target which form follows.
  DStream objects;
  objects.writeObject(free);
  objects.writeObject(roots);
  objects.writeObject(record);
  ZytKBConstValueInt number(42);
  objects.writeObject(number);
  save("dstream", "objects", std::string(1, '\1') + bytesOf(objects));

  DStream plain;
  free.write(plain);
  roots.write(plain);
  record.write(plain);
  save("dstream", "plain", std::string(1, '\2') + bytesOf(plain));
  index.clear();
}

// ---- class descriptions, terms and descriptor texts -----------------------------

void classFiles() {
  ClassIndex index;
  for (const fuzz::ClassDef& d : fuzz::classDefs()) {
    const ZytOIDRef<> ref = fuzz::buildClass(index, d);
    save("classfile", d.name + ".class", std::string(reinterpret_cast<const char*>(instanceOf(ref)->bytes()),
                                                     instanceOf(ref)->byteLength()));
  }
  index.clear();
  const char* terms[] = {"x = 1 + y * 2.5", "colour(door) -> red & not open(door)", "f(\"a b\", -3, 1e5) ^ 2"};
  int n = 0;
  for (const char* text : terms) {
    ZytKBTerm term(static_cast<const OID*>(nullptr));
    // A text that does not compile is left out and uses up no number, because n rises only on a
    // save. If the second text failed, the third would become term1.
    if (TermLang::compile(&term, text) != TermLang::COMPILE_OK) continue;
    // The bytes are made by this call, so it has to come before bytes() and byteLength() are read.
    term.toBytes();
    save("classfile", "term" + std::to_string(n++),
         std::string(reinterpret_cast<const char*>(term.bytes()), term.byteLength()));
  }
}

// The text of the classes named, then the stored values of the object.
void descriptorSeed(const char* name, const std::vector<const char*>& classes, ZytStorableBase* object) {
  const std::vector<fuzz::ClassDef> defs = fuzz::classDefs();
  ClassIndex index;
  std::string text;
  ZytOIDRef<> first;
  for (const char* c : classes) {
    const fuzz::ClassDef* d = fuzz::findDef(defs, c);
    text += fuzz::classText(*d);
    const ZytOIDRef<> ref = fuzz::buildClass(index, *d);
    // The first class listed is taken as the class of the object; the others are those it needs.
    // The lists in descriptors must therefore begin with the object's own class.
    if (first.isNull()) first = ref;
  }
  DStream stream;
  if (object) {
    StorablePtr pin(object);
    object->record()->setClassReference(first);
    genericWrite(*object->record().record(), stream);
    // A seed the declared classes refuse would teach the fuzzer nothing.
    DStream back(0, stream.buffer(), nullptr);
    // The trial record has nothing but its class reference, so the restore has to rely on the
    // description and the bytes, as it will when the seed is used.
    OIDInfo target;
    target.setClassReference(first);
    ZytStorableBase* restored = genericRestore(target, back, nullptr, nullptr);
    if (!restored) {
      std::fprintf(stderr, "seedgen: seed %s does not restore\n", name);
      std::exit(1);
    }
    // The restored object came back as a plain pointer and is deleted here; the original is held
    // by the pin.
    delete restored;
  } else {
    // FzLoose: a count, that many values, a tail.
    stream.writeUInt32(3);
    for (u32 v : {5u, 6u, 7u}) stream.writeUInt32(v);
    stream.writeUInt16(9);
  }
  // The line "stream" marks where the class text ends and the stored values begin.
  save("descriptor", name, text + "stream\n" + bytesOf(stream));
  index.clear();
}

void descriptors() {
  descriptorSeed("scalars", {"FzScalars"}, newScalars());
  descriptorSeed("record", {"FzRecord", "FzInner"}, newRecord(ZytOIDRef<>()));
  descriptorSeed("owner", {"FzOwner", "FzShape", "FzSquare", "FzScalars"}, newOwner());
  descriptorSeed("loose", {"FzLoose"}, nullptr);
}

// ---- the voice driver's and sample loader's records -----------------------------

// A command stream: the total word, then records, padded to 16 bytes.
class Stream {
public:
  // The first word is a placeholder that frame() overwrites with the total.
  Stream() { word(0); }
  template <class Payload>
  Stream& add(u32 op, const Payload& p) {
    // The record is the code word followed by the raw bytes of the payload, so a payload must be a
    // plain structure without pointers to data of its own. The return value lets calls be chained.
    word(op);
    const u8* b = reinterpret_cast<const u8*>(&p);
    m_bytes.insert(m_bytes.end(), b, b + sizeof p);
    return *this;
  }
  // The frame the fuzz target reads: a 16-bit length, then the stream.
  std::string frame() const {
    // Works on a copy, so the stream itself stays unpadded and could still take records.
    std::vector<u8> out = m_bytes;
    // The total is taken before padding and counts its own word. A stream with one code word and
    // 16 payload bytes has a total of 24, is padded to 32, and makes a frame of 34 bytes that
    // starts with 0x20 0x00.
    const u32 total = u32(out.size());
    std::memcpy(out.data(), &total, 4);
    out.resize((out.size() + 15) / 16 * 16, 0);
    std::string f;
    // The length goes low byte first and counts the padding. It has two bytes, so a padded stream
    // may have at most 65520.
    f += char(out.size() & 0xFF);
    f += char(out.size() >> 8);
    return f + std::string(out.begin(), out.end());
  }

private:
  void word(u32 w) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) m_bytes.push_back(u8(w >> (8 * i)));
  }
  std::vector<u8> m_bytes;
};

void voiceStreams() {
  using namespace voicebox;
  SetMixerParam mixer{};
  mixer.core = 1;
  mixer.inputLeft = mixer.inputRight = 0x7FFF;
  mixer.effectLeft = mixer.effectRight = 0x3000;
  mixer.masterVol = 0x3FFF;
  mixer.effectMode = 3;
  mixer.effectDelay = 40;
  mixer.effectFeedback = 60;
  mixer.flags = MIXER_SET_INPUT | MIXER_SET_MASTER | MIXER_EFFECT_ON;
  SetVoiceParam voice{};
  voice.core = 1;
  voice.voice = 5;
  voice.pitch = 0x0800;
  voice.effect = 1;
  voice.volLeft = voice.volRight = 0x3FFF;
  voice.flags = VOICE_SET_PITCH | VOICE_SET_VOLUME;
  // The first two numbers match those of the stop records: 0 and 3 for this one, 1 and 5 for the
  // loop. Each stop therefore names something that was started before it.
  PlayVoiceParam play{0, 3, 0, 0x2000, 0, 0};
  PlayVoiceParam loop{1, 5, 1, 0x4000, 0, 0};
  const StopVoiceParam stop{0, 3};
  save("voicebox", "empty", Stream().frame());
  save("voicebox", "play-stop", Stream().add(OP_PLAY_VOICE, play).add(OP_STOP_VOICE, stop).frame());
  // Three frames in a row make one seed. The loop begins in the first, the second holds a record
  // that carries zeros, and the stop comes in the third, so what the driver keeps between frames
  // matters.
  save("voicebox", "mixer-voice-loop",
       Stream().add(OP_SET_MIXER, mixer).add(OP_SET_VOICE, voice).add(OP_PLAY_VOICE, loop).frame() +
           Stream().add(OP_NOP, std::array<u8, 16>{}).frame() + Stream().add(OP_STOP_VOICE, StopVoiceParam{1, 5}).frame());
}

bankfill::LoadRequest loadRequest(const char* path, u32 offset, u32 size, u32 addr, u32 media) {
  bankfill::LoadRequest r{};
  r.command = bankfill::kCommandLoad;
  // A path too long for the field is cut and still ends in a zero. The structure was zeroed above,
  // so the rest of a short path is zero too.
  std::snprintf(r.sample.path, sizeof r.sample.path, "%s", path);
  // The default for requests that go by path. The one that goes by location overwrites it and
  // leaves the path empty.
  r.sample.location = 0xFFFFFFFFu;
  r.sample.offset = offset;
  r.sample.size = size;
  r.sample.reservedSize = 0x40000;
  r.sample.spuAddr = addr;
  r.sample.mediaType = media;
  return r;
}

std::string bytesOfRequest(const bankfill::LoadRequest& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

void loadRequests() {
  save("bankfill", "disc-mono", bytesOfRequest(loadRequest("cdrom0:\\TONE.VAG;1", 0, 4096, 0x1000, 2)));
  // The size is 131121 bytes, 49 more than 128 KiB.
  save("bankfill", "host-long", bytesOfRequest(loadRequest("host0:LONG.VAG", 0, 0x20001 + 48, 0x10000, 0)));
  bankfill::LoadRequest stereo = loadRequest("cdrom0:\\STEREO.VAG;1", 0, 8192, 0x40000, 2);
  stereo.sample.stereo = 1;
  stereo.sample.stereoLayout = 1;
  // The right side starts 0x10000 after the left, more than the 8192 bytes asked for, so the two
  // do not overlap.
  stereo.sample.spuAddrRight = 0x50000;
  // The offset of 2064 is 16 bytes past a multiple of 2048, so the data does not begin at a disc
  // sector boundary.
  bankfill::LoadRequest byLocation = loadRequest("", 2048 + 16, 3000, 0x60000, 2);
  byLocation.sample.location = 24;
  save("bankfill", "stereo-then-location", bytesOfRequest(stereo) + bytesOfRequest(byLocation));
}

}  // namespace

// World sound's stored objects: a selector byte (the class), then the
// object's stored values as the generic writer writes them.
void soundSeed(const char* name, u8 selector, ZytStorableBase* object) {
  // For an object passed straight from new, as the sample iterator is, this is the only hold, and
  // the object goes when the function ends.
  StorablePtr pin(object);
  // The description is found by the object's own class name, while the selector is given by the
  // caller; the two must name the same class.
  object->record()->setClassReference(fuzz::declaredClasses().findByName(object->className()));
  DStream stream;
  genericWrite(*object->record().record(), stream);
  save("sound_objects", name, std::string(1, char(selector)) + bytesOf(stream));
}

void soundObjects() {
  // Each new object is held from the start: a transient object whose last
  // reference goes is deleted.
  ZytSound* sound = new ZytSound();
  StorablePtr holdSound(sound);
  // The middle name is empty on purpose of variety: the sound then stores an empty text between
  // two filled ones.
  for (const char* n : {"step", "", "splash"}) sound->addSample(n);
  sound->setFadeTimes(0.5f, 1.5f);
  soundSeed("sound", 0, sound);
  // The iterator refers to the sound, which is still held by holdSound, as it is for the instance
  // made next.
  soundSeed("sample-iterator", 1, new ZytSampleIterator(sound->record()));
  ZytSoundInstance* instance = new ZytSoundInstance(ZytOIDRef<>(), sound->record());
  StorablePtr holdInstance(instance);
  instance->setVolume(-6.0f);
  instance->setPolyphonic(1);
  soundSeed("sound-instance", 2, instance);
  ZytMicrophone* microphone = new ZytMicrophone(ZytOIDRef<>());
  StorablePtr holdMicrophone(microphone);
  microphone->setVolume(-3.0f);
  soundSeed("microphone", 3, microphone);
  ZytSimpleSound* simple = new ZytSimpleSound();
  StorablePtr holdSimple(simple);
  simple->setSource("wind", ZytSimpleSound::SOURCE_CLIP);
  simple->setFadeTimes(1.0f, 2.0f);
  soundSeed("simple-sound", 4, simple);
  ZytAudioEffect* effect = new ZytAudioEffect();
  StorablePtr holdEffect(effect);
  effect->setType(3);
  effect->setIntParameter(1, 0, 7);
  soundSeed("audio-effect", 5, effect);
  exitWorldSound();
}

int main(int argc, char** argv) {
  // Status 2 means a wrong call; a seed that cannot be made or written ends the run with status 1
  // elsewhere.
  if (argc != 2) {
    std::fprintf(stderr, "usage: zy_fuzz_seedgen OUT\n");
    return 2;
  }
  g_out = argv[1];
  ::mkdir(g_out.c_str(), 0777);
  volumes();
  geometryVolumes();
  clumpVolumes();
  // The groups above have put the media factory back to null by now, which the worlds need because
  // they are written to a host directory.
  worldVolume(false);
  worldVolume(true);
  streams();
  classFiles();
  descriptors();
  voiceStreams();
  loadRequests();
  soundObjects();
  return 0;
}
