// Variant maps: random put, get and remove of keys of every kind against
// std::map ordered by a comparator written here from the map's documented
// order, with the AVL tree's invariants checked after every step.
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game/script/varimpl.h"
#include "gamedev_fixture.h"

using namespace Zy;

namespace {

class VariantMapTest : public GamedevTest {};

// What a key is, seen independently of the variant code.
struct MKey {
  // Kind numbers are those of ZytVariant::kind(). The kind decides which of the other fields carry
  // meaning; the rest keep their defaults.
  int kind = 0;
  long long num = 0;  // booleans and integers
  // A float key uses f[0], a vector f[0] to f[2], a quaternion all four.
  float f[4] = {0, 0, 0, 0};
  std::string s;
  std::vector<MKey> items;
  // Key and value of a nested map's entries, in ascending key order. cmp() compares these vectors
  // as they stand, so the order they are pushed in matters.
  std::vector<std::pair<int, int>> entries;
  // Only the address of a peer or script object. The model holds no reference, so the object has
  // to outlive the model; KeyMaker keeps its objects alive for that.
  uintptr_t addr = 0;
};

// Two floats that are neither less nor greater count as equal, so -0.0 and 0.0 are one key. NaN
// would compare equal to everything and break the ordering std::map needs, which is why
// KeyMaker::floatValue() has none.
int cmpFloat(float a, float b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The order: kinds by number; within a kind by value; collections by
// length first; maps entry by entry, a prefix first.
int cmp(const MKey& a, const MKey& b) {
  // The kind decides before any value: boolean 1 (kind 1) sorts before integer -3 (kind 2).
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case 1:
    case 2: return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
    case 3: return cmpFloat(a.f[0], b.f[0]);
    case 4: {
      // strcmp promises only the sign of its result, so it is folded to -1, 0 or 1. It compares
      // bytes, which puts "B" (66) before "a" (97).
      const int c = std::strcmp(a.s.c_str(), b.s.c_str());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 6:
    case 7:
      for (int i = 0; i < (a.kind == 6 ? 3 : 4); ++i)
        if (int c = cmpFloat(a.f[i], b.f[i])) return c;
      return 0;
    case 8:
      // Length outranks content: a collection holding just 2 sorts before one holding 0, 0.
      if (a.items.size() != b.items.size()) return a.items.size() < b.items.size() ? -1 : 1;
      // Elements go through cmp() again, so mixed elements sort by kind first: integer 2 comes
      // before text "a".
      for (size_t i = 0; i < a.items.size(); ++i)
        if (int c = cmp(a.items[i], b.items[i])) return c;
      return 0;
    // Vector comparison is lexicographic over (key, value) pairs, not by length. {0:1} sorts
    // before {0:1, 2:0} as its prefix, but {1:0} sorts after {0:1, 2:0} although it is shorter,
    // because key 1 is greater than key 0.
    case 9: return a.entries < b.entries ? -1 : (b.entries < a.entries ? 1 : 0);
    case 10:
    case 11:
    case 12:
    case 13:
    // Addresses are compared only within one kind, so the same object stored under kinds 11 and 12
    // makes two keys.
    case 14: return a.addr < b.addr ? -1 : (a.addr > b.addr ? 1 : 0);
    default: return 0;  // kind 5: null handles only
  }
}

// std::map takes two keys as the same when neither is less, which here means cmp() gives 0.
struct MLess {
  bool operator()(const MKey& a, const MKey& b) const { return cmp(a, b) < 0; }
};

// Copies a variant's value into a free-standing MKey. It is used on keys before they go into the
// map and on the keys found in the tree, so both sides are judged by the same cmp().
MKey modelOf(const ZytVariant* v) {
  MKey k;
  k.kind = v->kind();
  switch (k.kind) {
    case 1: k.num = v->asBoolean(); break;
    case 2: k.num = v->asInteger(); break;
    case 3: k.f[0] = v->asFloat(); break;
    case 4: k.s = v->toString().cStr(); break;
    case 6: {
      const Vec3f x = v->getVector();
      // Relies on Vec3f being plain floats in component order and fitting into the 16 bytes of
      // k.f; the quaternion case below relies on the same.
      std::memcpy(k.f, &x, sizeof x);
      break;
    }
    case 7: {
      const Quat4f q = v->getQuaternion();
      std::memcpy(k.f, &q, sizeof q);
      break;
    }
    case 8: {
      ComRef<ZytVariantCollection> c;
      v->getZytCollection(c.out());
      for (u32 i = 0; i < c->count(); ++i) {
        VariantRef e;
        c->getVariant(i, e.out());
        // Recursion turns each element into a model of its own, so nested values are compared by
        // content and not by identity.
        k.items.push_back(modelOf(e.get()));
      }
      break;
    }
    case 9: {
      ComRef<ZytVariantMap> m;
      v->getZytMap(m.out());
      // The walk from first() by next() yields entries in key order, as the comparison of entries
      // requires. Reading them with asInteger() is enough because make() fills nested maps with
      // integers only.
      const VariantMapImpl::Tree& t = implOf(m.get())->tree();
      for (auto* n = t.first(); n; n = VariantMapImpl::Tree::next(n))
        k.entries.push_back({n->key->asInteger(), n->value->asInteger()});
      break;
    }
    case 10: {
      ComRef<MessagePeer> p;
      v->getPeer(p.out());
      k.addr = (uintptr_t)p.get();
      break;
    }
    case 11:
    case 12:
    case 13:
    case 14: {
      ComRef<Com::Unknown> o;
      o.adopt(v->getScriptObject());
      k.addr = (uintptr_t)o.get();
      break;
    }
    // Kind 5 keeps just its kind, so all such keys fall together into one model entry.
    default: break;
  }
  return k;
}

// Heights and links of the tree: balance = h(right) - h(left) within [-1, 1],
// every child's parent link names its parent.
int checkSubtree(const VariantMapImpl::Tree::Node* node, const void* parent, bool* ok) {
  // An empty subtree has height 0, so a leaf has height 1 and must carry balance 0.
  if (!node) return 0;
  // Callers pass nullptr for the root, whose parent link must be null. The flag is only ever
  // cleared here, so the caller has to set it to true first.
  if (node->head.parent != parent) *ok = false;
  const int l = checkSubtree(static_cast<const VariantMapImpl::Tree::Node*>(node->head.left), node, ok);
  const int r = checkSubtree(static_cast<const VariantMapImpl::Tree::Node*>(node->head.right), node, ok);
  // Heights are measured afresh and the stored balance is held against them. With l = 1 and r = 2
  // it must be 1; with l = 0 and r = 2 the node fails even if its stored balance says 2.
  if (node->head.balance_ != r - l || r - l > 1 || l - r > 1) *ok = false;
  return 1 + (l > r ? l : r);
}

// Draws random keys from small pools of values, so that the same key turns up again and puts
// replace, lookups hit and removals find something. It owns the peers and script objects whose
// addresses serve as keys, so it must outlive the map and the model; the test declares it before
// both.
class KeyMaker {
public:
  explicit KeyMaker(unsigned seed) : m_rng(seed) {
    for (auto& p : m_peers) p = new RecordingPeer;
    for (auto& t : m_things) t = new ScriptThing;
  }
  ~KeyMaker() {
    for (auto* p : m_peers) p->Release();
    for (auto* t : m_things) t->Release();
  }

  // Gives a fresh variant of a random kind on every call. Kind 0 is not drawn;
  // SelfUnequalKeysAreKept covers it.
  VariantRef make() {
    VariantRef v;
    v.adopt(newVariant());
    const int kind = pick(1, 14);
    switch (kind) {
      case 1: *v->booleanRef() = pick(0, 1); break;
      case 2: *v->integerRef() = pick(-3, 3); break;
      case 3: *v->floatRef() = floatValue(); break;
      case 4: *v->stringRef() = strings()[pick(0, 4)]; break;
      // Asking for the reference is what turns the variant into kind 5. Nothing is stored through
      // it, so the handle stays null.
      case 5: v->objectRef(); break;
      // Braces fix the order of the draws from left to right. With a parenthesised call the order
      // would be up to the compiler, and one seed could give different keys.
      case 6: *v->vectorRef() = Vec3f{floatValue(), floatValue(), floatValue()}; break;
      case 7: *v->quaternionRef() = Quat4f{floatValue(), floatValue(), floatValue(), floatValue()}; break;
      case 8: {
        ComRef<ZytVariantCollection> c;
        c.adopt(newVariantCollection());
        // Zero to two elements, so empty collections and collections of unequal length both occur
        // and the length-first rule is exercised.
        const int n = pick(0, 2);
        for (int i = 0; i < n; ++i) {
          VariantRef e;
          e.adopt(newVariant());
          if (pick(0, 1))
            *e->integerRef() = pick(0, 2);
          else
            *e->stringRef() = strings()[pick(0, 4)];
          c->appendVariant(e.get());
        }
        v->setCollection(c.get());
        break;
      }
      case 9: {
        ComRef<ZytVariantMap> m;
        m.adopt(newVariantMap());
        // Two puts may draw the same key out of 0 to 2; the map then ends with one entry holding
        // the later value. Values of 0 or 1 also give maps that differ in a value only.
        const int n = pick(0, 2);
        for (int i = 0; i < n; ++i) {
          VariantRef k, x;
          k.adopt(newVariant());
          x.adopt(newVariant());
          *k->integerRef() = pick(0, 2);
          *x->integerRef() = pick(0, 1);
          m->putVariant(k.get(), x.get());
        }
        v->setMap(m.get());
        break;
      }
      case 10: v->setPeer(m_peers[pick(0, 2)]); break;
      // Kinds 11 to 14 share the same three objects, so one address appears under several kinds.
      default: v->setScriptObject(m_things[pick(0, 2)], kind); break;
    }
    return v;
  }
  // Both ends are included. The test draws its operations here too, so a seed determines keys and
  // operations together.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

private:
  static const char* const* strings() {
    // "a" is a prefix of "ab", and "B" against "b" shows whether case counts.
    static const char* const s[] = {"", "a", "ab", "b", "B"};
    return s;
  }
  float floatValue() {
    // -0.0 and 0.0 have different bits but must land on one entry: putting the second replaces the
    // value of the first.
    static const float f[] = {-1.5f, -0.0f, 0.0f, 0.5f, 2.0f};
    return f[pick(0, 4)];
  }

  std::mt19937 m_rng;
  RecordingPeer* m_peers[3];
  ScriptThing* m_things[3];
};

// Walks tree and model side by side. A failing ASSERT leaves only this function, so the caller has
// to test HasFatalFailure() itself.
void expectSameAsModel(const VariantMapImpl& map, const std::map<MKey, int, MLess>& model) {
  bool ok = true;
  checkSubtree(map.tree().root(), nullptr, &ok);
  ASSERT_TRUE(ok) << "AVL invariants";
  auto it = model.begin();
  for (auto* n = map.tree().first(); n; n = VariantMapImpl::Tree::next(n), ++it) {
    // Must come before it is dereferenced below: if the tree holds an extra entry, the model's
    // iterator is already at its end.
    ASSERT_NE(model.end(), it) << "the map holds more entries than the model";
    const MKey k = modelOf(n->key.get());
    ASSERT_EQ(0, cmp(k, it->first)) << n->key->toString().cStr();
    ASSERT_EQ(it->second, n->value->asInteger());
  }
  ASSERT_EQ(model.end(), it) << "the map lost entries";
  // The count the map reports is checked separately from the number of nodes the walk passed.
  ASSERT_EQ(model.size(), map.count());
}

TEST_F(VariantMapTest, RandomOperationsMatchAnOrderedMap) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    KeyMaker keys(seed);
    ComRef<ZytVariantMap> map;
    map.adopt(newVariantMap());
    std::map<MKey, int, MLess> model;
    for (int step = 0; step < 1500; ++step) {
      VariantRef key = keys.make();
      const MKey mk = modelOf(key.get());
      // 0 to 4 puts, 5 to 7 looks up, 8 and 9 remove. Puts outnumber removals, so the tree grows
      // while nodes are still being taken out.
      const int op = keys.pick(0, 9);
      if (op < 5) {
        VariantRef value;
        value.adopt(newVariant());
        *value->integerRef() = step;
        ASSERT_EQ(ZY_OK, map->putVariant(key.get(), value.get()));
        // For a key already present, std::map keeps the old key and replaces the value, as is
        // expected of the variant map. Using the step as value tells successive puts apart.
        model[mk] = step;
      } else if (op < 8) {
        VariantRef got;
        const ZyResult r = map->getVariant(key.get(), got.out());
        const auto it = model.find(mk);
        if (it == model.end()) {
          EXPECT_EQ((ZyResult)0x80040705, r);
        } else {
          ASSERT_EQ(ZY_OK, r);
          EXPECT_EQ(it->second, got->asInteger());
        }
        // An integer or text key looked up without a key variant finds
        // the same entry among keys of every kind.
        const VariantMapImpl* impl = implOf(map.get());
        // Starting from got makes the comparison below hold trivially for kinds without a direct
        // lookup.
        const ZytVariant* direct = got.get();
        if (key->kind() == VARIANT_INTEGER) direct = impl->valueOfInteger(key->asInteger());
        if (key->kind() == VARIANT_STRING) direct = impl->valueOfText(key->toString());
        // Pointers are compared, not values: both ways must reach the same stored variant, or both
        // give null when the key is absent.
        EXPECT_EQ(got.get(), direct) << key->toString().cStr();
      } else {
        const ZyResult r = implOf(map.get())->removeVariant(key.get());
        // erase() answers 1 or 0, so this one expression updates the model and picks the result
        // the map should have given.
        EXPECT_EQ(model.erase(mk) ? ZY_OK : (ZyResult)0x80040705, r);
      }
      // Runs after lookups as well, which must leave the tree unchanged.
      expectSameAsModel(*implOf(map.get()), model);
      if (HasFatalFailure()) return;
    }
  }
}

// The map keeps its own copy of a plain key: changing the caller's variant
// afterwards moves nothing.
TEST_F(VariantMapTest, KeysAreCopied) {
  ComRef<ZytVariantMap> map;
  map.adopt(newVariantMap());
  VariantRef k;
  k.adopt(newVariant());
  // One variant k serves for all four keys. If the map kept k itself, every entry would end up
  // with the same key.
  for (int i : {5, 1, 9, 3}) {
    VariantRef x;  // values are shared, not copied
    // Each turn needs its own value variant: since values are shared, a single reused one would
    // read 30 in all entries after the last turn.
    x.adopt(newVariant());
    *k->integerRef() = i;
    *x->integerRef() = i * 10;
    map->putVariant(k.get(), x.get());
  }
  *k->integerRef() = 5;
  *k->stringRef() = "changed";
  VariantRef probe, got;
  probe.adopt(newVariant());
  for (int i : {1, 3, 5, 9}) {
    *probe->integerRef() = i;
    ASSERT_EQ(ZY_OK, map->getVariant(probe.get(), got.out())) << i;
  }
  // Keys handed out are copies as well.
  ComRef<ZytVariantCollection> keys;
  keys.adopt(newVariantCollection());
  // Either collection may be left out; only passing null for both is refused, as MapOperations
  // checks.
  map->getKeysAndValues(keys.get(), nullptr);
  VariantRef first;
  // Index 0 is the smallest key, 1. It is then set to 100, and looking up 1 in the map must still
  // succeed.
  keys->getVariant(0, first.out());
  *first->integerRef() = 100;
  *probe->integerRef() = 1;
  EXPECT_EQ(ZY_OK, map->getVariant(probe.get(), got.out()));
  VariantRef whole;
  whole.adopt(newVariant());
  whole->setMap(map.get());
  EXPECT_STREQ("#(1 : 10, 3 : 30, 5 : 50, 9 : 90)", whole->toString().cStr());
}

// Values never equal to another variant (kind 0, NaN) stay separate keys,
// sorted where their kind and value put them; none is ever lost.
TEST_F(VariantMapTest, SelfUnequalKeysAreKept) {
  ComRef<ZytVariantMap> map;
  map.adopt(newVariantMap());
  VariantRef value;
  value.adopt(newVariant());
  // The ASSERT inside leaves only the lambda, so a failed put is reported and the test goes on.
  auto put = [&](VariantRef k) { ASSERT_EQ(ZY_OK, map->putVariant(k.get(), value.get())); };
  auto flt = [](float f) {
    VariantRef v;
    v.adopt(newVariant());
    *v->floatRef() = f;
    return v;
  };
  // Never written to, so it stays at kind 0. The same variant is put twice below and must give two
  // entries.
  VariantRef none;
  none.adopt(newVariant());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  put(flt(nan));
  put(flt(1e30f));
  put(none);
  put(flt(nan));
  put(flt(-INFINITY));
  put(none);
  VariantRef str;
  str.adopt(newVariant());
  *str->stringRef() = "s";
  put(str);
  put(flt(INFINITY));
  const VariantMapImpl& m = *implOf(map.get());
  std::vector<std::string> order;
  for (auto* n = m.tree().first(); n; n = VariantMapImpl::Tree::next(n)) order.push_back(n->key->toString().cStr());
  // Eight puts, eight entries: kind 0 first, then the floats with NaN behind infinity, then the
  // text. The long number is the exact value of the float nearest to 1e30.
  const std::vector<std::string> expected = {"none", "none", "-inf", "1000000015047466219876688855040.0",
                                             "inf",  "nan",  "nan",  "s"};
  EXPECT_EQ(expected, order);
  VariantRef got;
  // NaN equals nothing, itself included, so a lookup fails although two such keys are stored.
  EXPECT_EQ((ZyResult)0x80040705, map->getVariant(flt(nan).get(), got.out()));
  EXPECT_EQ((ZyResult)0x80040705, map->getVariant(none.get(), got.out()));
  // Ordinary keys must stay reachable with NaN keys next to them in the tree.
  EXPECT_EQ(ZY_OK, map->getVariant(flt(INFINITY).get(), got.out()));
  bool ok = true;
  checkSubtree(m.tree().root(), nullptr, &ok);
  EXPECT_TRUE(ok);
}

// The result is often used as intVar(i).get() inside a call. The temporary lives until that full
// statement ends, so the pointer is valid throughout the call.
VariantRef intVar(int i) {
  VariantRef v;
  v.adopt(newVariant());
  *v->integerRef() = i;
  return v;
}

// A key looked up, then taken out (or the map cleared), is found no more;
// put back, it finds its new value.
TEST_F(VariantMapTest, AKeyTakenOutIsFoundNoMore) {
  ComRef<ZytVariantMap> map;
  map.adopt(newVariantMap());
  VariantMapImpl* m = implOf(map.get());
  for (int i : {1, 2, 3}) ASSERT_EQ(ZY_OK, map->putVariant(intVar(i).get(), intVar(i * 10).get()));
  // The lookup before the removal matters: were its result remembered anywhere, removeVariant()
  // would have to drop it for the next check to pass.
  ASSERT_NE(m->valueOfInteger(2), nullptr);
  ASSERT_EQ(ZY_OK, m->removeVariant(intVar(2).get()));
  EXPECT_EQ(m->valueOfInteger(2), nullptr) << "found after it was taken out";
  ASSERT_EQ(ZY_OK, map->putVariant(intVar(2).get(), intVar(5).get()));
  ASSERT_NE(m->valueOfInteger(2), nullptr);
  // The new value 5 differs from the first one, 20, so an old result would show.
  EXPECT_EQ(m->valueOfInteger(2)->asInteger(), 5);
  VariantRef text;
  text.adopt(newVariant());
  *text->stringRef() = Utils::String("k");
  ASSERT_EQ(ZY_OK, map->putVariant(text.get(), intVar(9).get()));
  ASSERT_NE(m->valueOfText(Utils::String("k")), nullptr);
  ASSERT_EQ(ZY_OK, map->clear());
  EXPECT_EQ(m->valueOfText(Utils::String("k")), nullptr) << "found after the map was cleared";
  EXPECT_EQ(m->valueOfInteger(2), nullptr) << "found after the map was cleared";
}

TEST_F(VariantMapTest, MapOperations) {
  ComRef<ZytVariantMap> a, b;
  a.adopt(newVariantMap());
  b.adopt(newVariantMap());
  for (int i : {3, 1, 2}) a->putVariant(intVar(i).get(), intVar(i * 2).get());
  // Key 2 exists with value 4. The put replaces it with 7, so the count stays 3.
  a->putVariant(intVar(2).get(), intVar(7).get());
  EXPECT_EQ(3u, a->count());

  ComRef<ZytVariantCollection> keys, values, pairs;
  keys.adopt(newVariantCollection());
  values.adopt(newVariantCollection());
  pairs.adopt(newVariantCollection());
  EXPECT_EQ(ZY_E_INVALIDARG, a->getKeysAndValues(nullptr, nullptr));
  // Both collections are filled in key order, so the same index in each belongs to one entry.
  EXPECT_EQ(ZY_OK, a->getKeysAndValues(keys.get(), values.get()));
  VariantRef kv, vv;
  kv.adopt(newVariant());
  vv.adopt(newVariant());
  kv->setCollection(keys.get());
  vv->setCollection(values.get());
  EXPECT_STREQ("#(1, 2, 3)", kv->toString().cStr());
  EXPECT_STREQ("#(2, 7, 6)", vv->toString().cStr());
  EXPECT_EQ(ZY_E_INVALIDARG, a->toPairs(nullptr));
  EXPECT_EQ(ZY_OK, a->toPairs(pairs.get()));
  kv->setCollection(pairs.get());
  EXPECT_STREQ("#(#(1, 2), #(2, 7), #(3, 6))", kv->toString().cStr());

  // A prefix compares 0 against the longer map, which compares 1 against it.
  b->putVariant(intVar(1).get(), intVar(2).get());
  EXPECT_EQ(0, b->compare(a.get()));
  EXPECT_EQ(1, a->compare(b.get()));
  // Adds keys 2 and 3 to b and rewrites key 1 with the value it already had, after which the maps
  // are equal both ways.
  b->putAll(a.get());
  EXPECT_EQ(0, b->compare(a.get()));
  EXPECT_EQ(0, a->compare(b.get()));
  b->putVariant(intVar(3).get(), intVar(5).get());
  // Keys agree, so the value of key 3 decides: 5 in b against 6 in a.
  EXPECT_EQ(-1, b->compare(a.get()));
  EXPECT_EQ(1, a->compare(b.get()));

  // The map order of whole maps: a prefix before the longer map.
  VariantRef ma, mb;
  ma.adopt(newVariant());
  mb.adopt(newVariant());
  ComRef<ZytVariantMap> shortMap;
  shortMap.adopt(newVariantMap());
  shortMap->putVariant(intVar(1).get(), intVar(2).get());
  ma->setMap(shortMap.get());
  mb->setMap(a.get());
  // Unlike compare() above, a prefix gives -1 here and not 0. A tree order needs this, or a map
  // and its prefix would count as the same key.
  EXPECT_EQ(-1, variantCompare(ma.get(), mb.get()));
  EXPECT_EQ(1, variantCompare(mb.get(), ma.get()));
  EXPECT_FALSE(variantEquals(ma.get(), mb.get()));

  // A marker address that is never dereferenced. It shows that a failed get() leaves the caller's
  // pointer untouched.
  Variant* out = reinterpret_cast<Variant*>(8);
  EXPECT_EQ((ZyResult)0x80040705, a->get(intVar(9).get(), &out));
  EXPECT_EQ(reinterpret_cast<Variant*>(8), out);
  EXPECT_EQ(ZY_E_INVALIDARG, a->put(nullptr, intVar(1).get()));
  EXPECT_EQ(ZY_E_INVALIDARG, a->get(nullptr, &out));
  EXPECT_EQ(ZY_E_INVALIDARG, a->remove(nullptr));
  EXPECT_EQ((ZyResult)0x80040705, a->remove(intVar(9).get()));
  EXPECT_EQ(ZY_OK, a->remove(intVar(2).get()));
  EXPECT_EQ(2u, a->count());
  EXPECT_EQ(ZY_OK, a->clear());
  EXPECT_EQ(0u, a->count());
}

}  // namespace
