// The object natives: members every engine object answers, then the
// members of the API family whose type id is exactly the object's, then
// the shared instance, geom, particle-source and particle-class members.
#include "apisound/apimic.h"
#include "game/script/members.h"
#include "game/script/natives.h"
#include "sound/soundapi.h"
#include "utils/vector.h"

namespace Zy {

namespace {

// A form takes exactly this many arguments; any other count is refused.
#define FORM(count)                    \
  do {                                 \
    if (n != (count)) return ZY_NOT_HANDLED; \
  } while (0)

typedef ZyResult (*Natives)(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out);

constexpr u32 M(const char* name) { return memberIndex(name); }

Vec4f toVec4(const Quat4f& q) { return Vec4f{q.x, q.y, q.z, q.w}; }
Quat4f toQuat(const Vec4f& v) { return Quat4f{v.x, v.y, v.z, v.w}; }

// A packed colour as floats, 255 reading as 1: x from channel 2, y from 1,
// z from 0, w from 3 (the channels the readers pack them into).
Vec4f colorToVec4(const Color4b& c) {
  return Vec4f{c.b / 255.0f, c.g / 255.0f, c.r / 255.0f, c.a / 255.0f};
}

Vec3f vectorOf(const Variant* a) {
  Vec3f v;
  argVector(a, v);
  return v;
}
Quat4f quaternionOf(const Variant* a) {
  Quat4f q;
  argQuaternion(a, q);
  return q;
}
Object objectOf(const Variant* a) {
  Object o;
  argObject(a, o);
  return o;
}
// An object argument narrowed to a family; a null handle when it is not one.
template <typename Family>
Family castOf(const Variant* a) {
  const Object o = objectOf(a);
  return o.isValid() ? Family::cast(o) : Family();
}
Utils::String stringOf(const Variant* a) {
  Utils::String s;
  argString(a, s);
  return s;
}
u32 indexOf(const Variant* a) { return (u32)argInteger(a); }

// ---------------------------------------------------------------- every object

// ZY_NOT_HANDLED passes the member on to the family.
ZyResult objectNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  switch (m) {
    case M("destroy"): FORM(0); o.destroy(); return ZY_OK;
    case M("name"): FORM(0); return putString(out, o.name().text());
    case M("diskSize"): FORM(0); return putInteger(out, (s32)o.diskSize());
    case M("memorySize"): FORM(0); return putInteger(out, (s32)o.memorySize());
    case M("generation"): FORM(0); return putInteger(out, o.generation());
    case M("isPersistent"): FORM(0); return putBoolean(out, o.isPersistent());
    case M("resident"):
      // The flag is read and not used.
      if (n > 1) return ZY_NOT_HANDLED;
      if (n == 1) argBoolean(a[0]);
      return putBoolean(out, o.resident());
    case M("adviseResidency"):
      FORM(2);
      o.adviseResidency(argInteger(a[0]), argInteger(a[1]), nullptr);
      return ZY_OK;
    case M("assets"): FORM(0); return iteratorToCollection(o.assets(), out);
    case M("addAsset"): FORM(1); o.addAsset(objectOf(a[0])); return ZY_OK;
    case M("removeAsset"): FORM(1); o.removeAsset(objectOf(a[0])); return ZY_OK;
    case M("rename"): FORM(1); return putBoolean(out, o.rename(stringOf(a[0]).cStr()));
    case M("loadAssets"): FORM(0); return iteratorToCollection(o.loadAssets(), out);
    case M("addLoadAsset"): FORM(1); o.addLoadAsset(objectOf(a[0])); return ZY_OK;
    case M("removeLoadAsset"): FORM(1); o.removeLoadAsset(objectOf(a[0])); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

// ---------------------------------------------------------------- shared natives

// The capability flags geoms and instances share.
template <typename Caps>
ZyResult capabilityNatives(const Caps& c, u32 m, u32 n, Variant* const* a, Variant** out) {
  switch (m) {
    case M("visible"): FORM(0); return putBoolean(out, c.visible());
    case M("setVisible"): FORM(1); c.setVisible(argBoolean(a[0])); return ZY_OK;
    case M("intersectable"): FORM(0); return putBoolean(out, c.intersectable());
    case M("setIntersectable"): FORM(1); c.setIntersectable(argBoolean(a[0])); return ZY_OK;
    case M("collidee"): FORM(0); return putBoolean(out, c.collidee());
    case M("setCollidee"): FORM(1); c.setCollidee(argBoolean(a[0])); return ZY_OK;
    case M("collider"): FORM(0); return putBoolean(out, c.collider());
    case M("setCollider"): FORM(1); c.setCollider(argBoolean(a[0])); return ZY_OK;
    case M("boundsEvent"): FORM(0); return putBoolean(out, c.boundsEvent());
    case M("setBoundsEvent"): FORM(1); c.setBoundsEvent(argBoolean(a[0])); return ZY_OK;
    case M("lightable"): FORM(0); return putBoolean(out, c.lightable());
    case M("setLightable"): FORM(1); c.setLightable(argBoolean(a[0])); return ZY_OK;
    case M("disabled"): FORM(0); return putBoolean(out, c.disabled());
    case M("setDisabled"): FORM(1); c.setDisabled(argBoolean(a[0])); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult instanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Instance i = Instance::cast(o);
  switch (m) {
    case M("group"): FORM(0); return putObject(out, i.group());
    case M("geom"): FORM(0); return putObject(out, i.geom());
    case M("resetBox"): FORM(0); i.resetBox(); return ZY_OK;
    case M("inScope"): FORM(0); return putBoolean(out, i.inScope());
    case M("setOverride"): {
      FORM(2);
      Shader shader, replacement;
      argShader(a[0], shader);
      argShader(a[1], replacement);
      i.setOverride(shader, replacement);
      return ZY_OK;
    }
    case M("removeOverride"): {
      FORM(1);
      Shader shader;
      argShader(a[0], shader);
      i.removeOverride(shader);
      return ZY_OK;
    }
    case M("clearOverrides"): FORM(0); i.clearOverrides(); return ZY_OK;
    default: return capabilityNatives(i, m, n, a, out);
  }
}

ZyResult geomNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  return capabilityNatives(Geom::cast(o), m, n, a, out);
}

ZyResult fxSourceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const FxSource s = FxSource::cast(o);
  switch (m) {
    case M("generationRate"): FORM(0); return putFloat(out, s.generationRate());
    case M("setGenerationRate"): FORM(1); s.setGenerationRate(argFloat(a[0])); return ZY_OK;
    case M("gravity"): FORM(0); return putVector(out, s.gravity());
    case M("fxClassSequence"): FORM(0); return putObject(out, s.fxClassSequence());
    case M("setGravity"): FORM(1); s.setGravity(vectorOf(a[0])); return ZY_OK;
    case M("setFxClassSequence"): FORM(1); s.setFxClassSequence(castOf<FxClassSequence>(a[0])); return ZY_OK;
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult particleClassNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const FxClass c = FxClass::cast(o);
  switch (m) {
    case M("startColor"): FORM(0); return putQuaternion(out, toQuat(c.startColor()));
    case M("endColor"): FORM(0); return putQuaternion(out, toQuat(c.endColor()));
    case M("colorInterpType"): FORM(0); return putInteger(out, c.colorInterpType());
    case M("colorCountType"): FORM(0); return putInteger(out, c.colorCountType());
    case M("colorLoop"): FORM(0); return putFloat(out, c.colorLoop());
    case M("texture"): FORM(0); return putObject(out, c.texture());
    case M("rows"): FORM(0); return putInteger(out, (s32)c.rows());
    case M("columns"): FORM(0); return putInteger(out, (s32)c.columns());
    case M("startFrame"): FORM(0); return putInteger(out, (s32)c.startFrame());
    case M("endFrame"): FORM(0); return putInteger(out, (s32)c.endFrame());
    case M("frameInterpType"): FORM(0); return putInteger(out, c.frameInterpType());
    case M("frameCountType"): FORM(0); return putInteger(out, c.frameCountType());
    case M("frameLoop"): FORM(0); return putFloat(out, c.frameLoop());
    case M("restitution"): FORM(0); return putFloat(out, c.restitution());
    case M("mass"): FORM(0); return putFloat(out, c.mass());
    case M("resist1"): FORM(0); return putFloat(out, c.resist1());
    case M("resist2"): FORM(0); return putFloat(out, c.resist2());
    case M("springStiffness"): FORM(0); return putFloat(out, c.springStiffness());
    case M("collide"): FORM(0); return putBoolean(out, c.collide() != 0);
    case M("blend"): FORM(0); return putBoolean(out, c.blend() != 0);
    case M("setStartColor"): FORM(1); c.setStartColor(toVec4(quaternionOf(a[0]))); return ZY_OK;
    case M("setEndColor"): FORM(1); c.setEndColor(toVec4(quaternionOf(a[0]))); return ZY_OK;
    case M("setColorInterpType"): FORM(1); c.setColorInterpType(argInteger(a[0])); return ZY_OK;
    case M("setColorCountType"): FORM(1); c.setColorCountType(argInteger(a[0])); return ZY_OK;
    case M("setColorLoop"): FORM(1); c.setColorLoop(argFloat(a[0])); return ZY_OK;
    case M("setTexture"): {
      FORM(1);
      Texture t;
      argTexture(a[0], t);
      c.setTexture(t);
      return ZY_OK;
    }
    case M("setRows"): FORM(1); c.setRows(indexOf(a[0])); return ZY_OK;
    case M("setColumns"): FORM(1); c.setColumns(indexOf(a[0])); return ZY_OK;
    case M("setStartFrame"): FORM(1); c.setStartFrame(indexOf(a[0])); return ZY_OK;
    case M("setEndFrame"): FORM(1); c.setEndFrame(indexOf(a[0])); return ZY_OK;
    case M("setFrameInterpType"): FORM(1); c.setFrameInterpType(argInteger(a[0])); return ZY_OK;
    case M("setFrameCountType"): FORM(1); c.setFrameCountType(argInteger(a[0])); return ZY_OK;
    case M("setFrameLoop"): FORM(1); c.setFrameLoop(argFloat(a[0])); return ZY_OK;
    case M("setRestitution"): FORM(1); c.setRestitution(argFloat(a[0])); return ZY_OK;
    case M("setMass"): FORM(1); c.setMass(argFloat(a[0])); return ZY_OK;
    case M("setResist1"): FORM(1); c.setResist1(argFloat(a[0])); return ZY_OK;
    case M("setResist2"): FORM(1); c.setResist2(argFloat(a[0])); return ZY_OK;
    case M("setSpringStiffness"): FORM(1); c.setSpringStiffness(argFloat(a[0])); return ZY_OK;
    case M("setCollide"): FORM(1); c.setCollide(argBoolean(a[0]) ? 1 : 0); return ZY_OK;
    case M("setBlend"): FORM(1); c.setBlend(argBoolean(a[0]) ? 1 : 0); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

// ---------------------------------------------------------------- families

ZyResult conceptNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Concept c = Concept::cast(o);
  switch (m) {
    case M("isValue"): FORM(0); return putBoolean(out, c.isValue());
    case M("object"): FORM(0); return putObject(out, c.object());
    case M("valueAsInt"): FORM(0); return putInteger(out, c.intValue());
    case M("valueAsFloat"): FORM(0); return putFloat(out, c.valueAsFloat());
    case M("valueAsDouble"): FORM(0); return putFloat(out, (float)c.doubleValue());
    case M("valueAsText"): FORM(0); return putString(out, c.textValue().text());
    case M("addParent"): FORM(1); c.addParent(castOf<Concept>(a[0])); return ZY_OK;
    case M("let"): FORM(2); c.assertFact(castOf<Concept>(a[0]), castOf<Concept>(a[1])); return ZY_OK;
    case M("refute"): FORM(2); c.refute(castOf<Concept>(a[0]), castOf<Concept>(a[1])); return ZY_OK;
    case M("isa"): FORM(1); return putBoolean(out, c.isA(castOf<Concept>(a[0])));
    case M("relocatable"): FORM(0); return putBoolean(out, c.relocatable());
    case M("setRelocatable"): FORM(1); c.setRelocatable(argBoolean(a[0])); return ZY_OK;
    case M("descendants"): FORM(0); return listToCollection(c.descendants(), out);
    case M("valueType"): FORM(0); return putInteger(out, (s32)c.type());
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult groupNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Group g = Group::cast(o);
  Group r;
  switch (m) {
    case M("setRotation"): FORM(1); g.setRotation(argFloat(a[0])); return ZY_OK;
    case M("position"):
      if (n == 0) return putVector(out, g.localPosition());
      FORM(1);
      argGroup(a[0], r);
      return putVector(out, g.position(r));
    case M("orientation"):
      if (n == 0) return putQuaternion(out, g.localOrientation());
      FORM(1);
      argGroup(a[0], r);
      return putQuaternion(out, g.orientation(r));
    case M("setPosition"):
      if (n == 1) {
        g.setLocalPosition(vectorOf(a[0]));
        return ZY_OK;
      }
      FORM(2);
      argGroup(a[0], r);
      g.setPosition(r, vectorOf(a[1]));
      return ZY_OK;
    case M("setOrientation"):
      if (n == 1) {
        g.setLocalOrientation(quaternionOf(a[0]));
        return ZY_OK;
      }
      FORM(2);
      argGroup(a[0], r);
      g.setOrientation(r, quaternionOf(a[1]));
      return ZY_OK;
    case M("zone"): FORM(0); return putObject(out, g.zone());
    case M("parent"): FORM(0); return putObject(out, g.parent());
    case M("setParent"): FORM(1); argGroup(a[0], r); g.setParent(r); return ZY_OK;
    case M("children"):
      if (n > 1) return ZY_NOT_HANDLED;
      return listToCollection(g.children(n == 1 ? argInteger(a[0]) : 0), out);
    case M("instances"): FORM(0); return listToCollection(g.instances(), out);
    case M("scale"): FORM(0); return putFloat(out, g.scale());
    case M("scaleVec"): FORM(0); return putVector(out, g.scaleVec());
    case M("setScale"):
      FORM(1);
      if (!a[0]) return ZY_NOT_HANDLED;
      if (a[0]->kind() == VARIANT_VECTOR)
        g.setScaleVec(vectorOf(a[0]));
      else
        g.setScale(argFloat(a[0]));
      return ZY_OK;
    case M("velocity"):
      if (n == 0) return putVector(out, g.localVelocity());
      FORM(1);
      argGroup(a[0], r);
      return putVector(out, g.velocity(r));
    case M("setVelocity"):
      if (n == 1) {
        g.setLocalVelocity(vectorOf(a[0]));
        return ZY_OK;
      }
      FORM(2);
      argGroup(a[0], r);
      g.setVelocity(r, vectorOf(a[1]));
      return ZY_OK;
    case M("rotation"): FORM(0); return putFloat(out, g.rotation());
    case M("rotationAxis"):
      if (n == 0) return putVector(out, g.localRotationAxis());
      FORM(1);
      argGroup(a[0], r);
      return putVector(out, g.rotationAxis(r));
    case M("setRotationAxis"):
      if (n == 1) {
        g.setLocalRotationAxis(vectorOf(a[0]));
        return ZY_OK;
      }
      FORM(2);
      argGroup(a[0], r);
      g.setRotationAxis(r, vectorOf(a[1]));
      return ZY_OK;
    case M("playbackTrackOffset"): FORM(0); return putInteger(out, g.playbackTrackOffset());
    case M("createCopy"): FORM(1); return putObject(out, g.createCopy(String(stringOf(a[0]).cStr())));
    case M("ancestor"): FORM(1); argGroup(a[0], r); return putBoolean(out, g.hasAncestor(r));
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult microphoneNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Microphone mic = Microphone::cast(o);
  switch (m) {
    case M("volume"): FORM(0); return putFloat(out, mic.volume());
    case M("setVolume"): FORM(1); mic.setVolume(argFloat(a[0])); return ZY_OK;
    case M("effectOverride"): FORM(0); return putObject(out, mic.effectOverride());
    case M("setEffectOverride"): {
      FORM(1);
      AudioEffect e;
      argAudioEffect(a[0], e);
      mic.setEffectOverride(e);
      return ZY_OK;
    }
    case M("inputType"): FORM(0); return putInteger(out, mic.inputType());
    case M("setInputType"): FORM(1); mic.setInputType(argInteger(a[0])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult fxInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const FxInstance f = FxInstance::cast(o);
  switch (m) {
    case M("fxSource"): FORM(0); return putObject(out, f.fxSource());
    case M("generationRate"): FORM(0); return putFloat(out, f.generationRate());
    case M("overrideGenRate"): FORM(0); return putBoolean(out, f.overrideGenRate());
    case M("setGenerationRate"): FORM(1); f.setGenerationRate(argFloat(a[0])); return ZY_OK;
    case M("setOverrideGenRate"): FORM(1); f.setOverrideGenRate(argBoolean(a[0])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult transitionInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const TransitionInstance t = TransitionInstance::cast(o);
  switch (m) {
    case M("setLevel"): FORM(1); t.setLevel(indexOf(a[0])); return ZY_OK;
    case M("level"): FORM(0); return putInteger(out, (s32)t.level());
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult portalInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const PortalInstance p = PortalInstance::cast(o);
  switch (m) {
    case M("neighbour"): FORM(0); return putObject(out, p.neighbour());
    case M("neighbourName"): FORM(0); return putString(out, p.neighbourName().text());
    case M("active"): FORM(0); return putBoolean(out, p.active());
    case M("loadThrough"): FORM(0); return putBoolean(out, p.loadThrough());
    case M("setNeighbour"): FORM(1); p.setNeighbour(castOf<PortalInstance>(a[0])); return ZY_OK;
    case M("setNeighbourName"): FORM(1); p.setNeighbourName(stringOf(a[0]).cStr()); return ZY_OK;
    case M("setActive"): FORM(1); p.setActive(argBoolean(a[0])); return ZY_OK;
    case M("setLoadThrough"): FORM(1); p.setLoadThrough(argBoolean(a[0])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult clusterInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const ClusterInstance c = ClusterInstance::cast(o);
  switch (m) {
    case M("add"): FORM(2); c.addGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK;
    case M("transformCount"): FORM(0); return putInteger(out, (s32)c.transformCount());
    case M("setTransform"): {
      FORM(5);
      Group r;
      argGroup(a[0], r);
      c.setTransformRelative(r, indexOf(a[1]), vectorOf(a[2]), vectorOf(a[3]), quaternionOf(a[4]));
      return ZY_OK;
    }
    case M("removeTransform"): FORM(1); c.setTransformAt(indexOf(a[0])); return ZY_OK;
    case M("geoms"): FORM(1); return listToCollection(c.geoms(indexOf(a[0])), out);
    case M("remove"): FORM(2); c.removeGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult soundInstanceNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const SoundInstance s = SoundInstance::cast(o);
  switch (m) {
    case M("volume"): FORM(0); return putFloat(out, s.volume());
    case M("playing"): FORM(0); return putBoolean(out, s.isPlaying());
    case M("setVolume"): FORM(1); s.setVolume(argFloat(a[0])); return ZY_OK;
    case M("play"):
      if (n < 1 || n > 3) return ZY_NOT_HANDLED;
      s.play(argInteger(a[0]), n > 1 ? argInteger(a[1]) : 0, n > 2 ? argInteger(a[2]) : 0);
      return ZY_OK;
    case M("stop"): FORM(0); s.stop(); return ZY_OK;
    case M("effectOverride"): FORM(0); return putObject(out, s.audioEffect());
    case M("setEffectOverride"): {
      FORM(1);
      AudioEffect e;
      argAudioEffect(a[0], e);
      s.setAudioEffect(e);
      return ZY_OK;
    }
    case M("sound"): FORM(0); return putObject(out, s.sound());
    case M("multiChannel"): FORM(0); return putBoolean(out, s.isPolyphonic());
    case M("setMultiChannel"): FORM(1); s.setPolyphonic(argBoolean(a[0])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult cameraNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Camera c = Camera::cast(o);
  switch (m) {
    case M("frontClip"): FORM(0); return putFloat(out, c.frontClip());
    case M("farClip"): FORM(0); return putFloat(out, c.farClip());
    case M("setFrontClip"): FORM(1); c.setFrontClip(argFloat(a[0])); return ZY_OK;
    case M("setFarClip"): FORM(1); c.setFarClip(argFloat(a[0])); return ZY_OK;
    default: return instanceNatives(o, m, n, a, out);
  }
}

ZyResult lightNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Light l = Light::cast(o);
  switch (m) {
    case M("color"): FORM(0); return putVector(out, l.color());
    case M("radius"): FORM(0); return putFloat(out, l.radius());
    case M("intensityR"): FORM(0); return putFloat(out, l.intensityR());
    case M("intensityO"): FORM(0); return putFloat(out, l.intensityO());
    case M("minAngle"): FORM(0); return putFloat(out, l.minAngle());
    case M("maxAngle"): FORM(0); return putFloat(out, l.maxAngle());
    case M("setColor"): FORM(1); l.setColor(vectorOf(a[0])); return ZY_OK;
    case M("setRadius"): FORM(1); l.setRadius(argFloat(a[0])); return ZY_OK;
    case M("setIntensityR"): FORM(1); l.setIntensityR(argFloat(a[0])); return ZY_OK;
    case M("setIntensityO"): FORM(1); l.setIntensityO(argFloat(a[0])); return ZY_OK;
    case M("setMinAngle"): FORM(1); l.setMinAngle(argFloat(a[0])); return ZY_OK;
    case M("setMaxAngle"): FORM(1); l.setMaxAngle(argFloat(a[0])); return ZY_OK;
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult regionNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  if (m != M("setCollideable")) return geomNatives(o, m, n, a, out);
  FORM(1);
  Region::cast(o).setCollideable(argBoolean(a[0]));
  return ZY_OK;
}

ZyResult clusterNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  if (m != M("transformCount")) return geomNatives(o, m, n, a, out);
  FORM(0);
  return putInteger(out, (s32)Cluster::cast(o).transformCount());
}

ZyResult cuboidNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const FxSourceCuboid c = FxSourceCuboid::cast(o);
  switch (m) {
    case M("velocity"): FORM(0); return putVector(out, c.velocity());
    case M("setVelocity"): FORM(1); c.setVelocity(vectorOf(a[0])); return ZY_OK;
    case M("locationRange"): FORM(0); return putVector(out, c.locationRange());
    case M("velocityRange"): FORM(0); return putVector(out, c.velocityRange());
    case M("worldVelocity"): FORM(0); return putBoolean(out, c.worldVelocity());
    case M("addEmitterVelocity"): FORM(0); return putBoolean(out, c.addEmitterVelocity());
    case M("setLocationRange"): FORM(1); c.setLocationRange(vectorOf(a[0])); return ZY_OK;
    case M("setVelocityRange"): FORM(1); c.setVelocityRange(vectorOf(a[0])); return ZY_OK;
    case M("setWorldVelocity"): FORM(1); c.setWorldVelocity(argBoolean(a[0])); return ZY_OK;
    case M("setAddEmitterVelocity"): FORM(1); c.setAddEmitterVelocity(argBoolean(a[0])); return ZY_OK;
    case M("locationDist"): FORM(1); return putInteger(out, c.locationDist(indexOf(a[0])));
    case M("setLocationDist"): FORM(2); c.setLocationDist(indexOf(a[0]), argInteger(a[1])); return ZY_OK;
    case M("velocityDist"): FORM(1); return putInteger(out, c.velocityDist(indexOf(a[0])));
    case M("setVelocityDist"): FORM(2); c.setVelocityDist(indexOf(a[0]), argInteger(a[1])); return ZY_OK;
    default: return fxSourceNatives(o, m, n, a, out);
  }
}

ZyResult environmentNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Environment e = Environment::cast(o);
  switch (m) {
    case M("fogEnd"): FORM(0); return putFloat(out, e.fogEnd());
    case M("fogStart"): FORM(0); return putFloat(out, e.fogStart());
    case M("fogColor"): FORM(0); return putQuaternion(out, toQuat(colorToVec4(e.fogColor())));
    case M("fogging"): FORM(0); return putBoolean(out, e.fogging());
    case M("skyBox"): FORM(0); return putObject(out, e.skyBox());
    case M("skyBoxLighting"): FORM(0); return putBoolean(out, e.skyBoxLighting());
    case M("sceneAmbient"): FORM(0); return putVector(out, e.sceneAmbient());
    case M("lightCount"): FORM(0); return putInteger(out, (s32)e.lightCount());
    case M("lightDirection"): FORM(1); return putVector(out, e.lightDirection(indexOf(a[0])));
    case M("lightColor"): FORM(1); return putVector(out, e.lightColor(indexOf(a[0])));
    case M("ambientSound"): FORM(0); return putObject(out, e.ambientSound());
    case M("audioEffect"): FORM(0); return putObject(out, e.audioEffect());
    case M("setFogEnd"): FORM(1); e.setFogEnd(argFloat(a[0])); return ZY_OK;
    case M("setFogStart"): FORM(1); e.setFogStart(argFloat(a[0])); return ZY_OK;
    case M("setFogColor"): FORM(1); e.setFogColor(argColor(a[0])); return ZY_OK;
    case M("setFogging"): FORM(1); e.setFogging(argBoolean(a[0])); return ZY_OK;
    case M("setSkyBox"): {
      FORM(1);
      Group g;
      argGroup(a[0], g);
      e.setSkyBox(g);
      return ZY_OK;
    }
    case M("setSkyBoxLighting"): FORM(1); e.setSkyBoxLighting(argBoolean(a[0])); return ZY_OK;
    case M("setSceneAmbient"): FORM(1); e.setSceneAmbient(vectorOf(a[0])); return ZY_OK;
    case M("setLightCount"): FORM(1); e.setLightCount(indexOf(a[0])); return ZY_OK;
    case M("setLight"): FORM(3); e.setLight(indexOf(a[0]), vectorOf(a[1]), vectorOf(a[2])); return ZY_OK;
    case M("setAmbientSound"): {
      FORM(1);
      SimpleSound s;
      argSimpleSound(a[0], s);
      e.setAmbientSound(s);
      return ZY_OK;
    }
    case M("setAudioEffect"): {
      FORM(1);
      AudioEffect effect;
      argAudioEffect(a[0], effect);
      e.setAudioEffect(effect);
      return ZY_OK;
    }
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult zoneNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Zone z = Zone::cast(o);
  switch (m) {
    case M("root"): FORM(0); return putObject(out, z.root());
    case M("environment"): FORM(0); return putObject(out, z.environment());
    case M("setEnvironment"): {
      FORM(1);
      Environment e;
      argEnvironment(a[0], e);
      z.setEnvironment(e);
      return ZY_OK;
    }
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult clumpNatives(const Object& o, u32 m, u32 n, Variant* const*, Variant** out) {
  const Clump c = Clump::cast(o);
  switch (m) {
    case M("knowledge"): FORM(0); return putObject(out, c.knowledge());
    case M("fromZone"): FORM(0); return putObject(out, c.fromZone());
    case M("toZone"): FORM(0); return putObject(out, c.toZone());
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult sliceNatives(const Object& o, u32 m, u32 n, Variant* const*, Variant** out) {
  switch (m) {
    case M("nameCount"): FORM(0); return putInteger(out, (s32)KnowledgeSlice::nameCount(o));
    case M("factCount"): FORM(0); return putInteger(out, (s32)KnowledgeSlice::factCount(o));
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult animationNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Animation an = Animation::cast(o);
  switch (m) {
    case M("endTime"): FORM(0); return putFloat(out, an.endTime());
    case M("startTime"): FORM(0); return putFloat(out, an.startTime());
    case M("trackCount"): FORM(0); return putInteger(out, (s32)an.trackCount());
    case M("segmentCount"): FORM(0); return putInteger(out, (s32)an.segmentCount());
    case M("open"): FORM(0); an.open(); return ZY_OK;
    case M("close"): FORM(0); an.close(); return ZY_OK;
    case M("addKey"):
      // (track, tag, time, value).
      FORM(4);
      return putInteger(out, an.addKey(indexOf(a[0]), indexOf(a[1]), toVec4(quaternionOf(a[3])), argFloat(a[2])));
    case M("trackSize"): FORM(1); return putInteger(out, (s32)an.keyCount(indexOf(a[0])));
    case M("quaternionTrack"): FORM(1); return putBoolean(out, an.trackMode(indexOf(a[0])) != 0);
    case M("setQuaternionTrack"): FORM(2); an.setTrackMode(indexOf(a[0]), argBoolean(a[1]) ? 1 : 0); return ZY_OK;
    case M("removeKey"): FORM(2); return putBoolean(out, an.removeKey(indexOf(a[0]), indexOf(a[1])));
    case M("value"): {
      FORM(2);
      Vec4f value{0, 0, 0, 0};
      an.sample(indexOf(a[0]), value, argFloat(a[1]));
      return putQuaternion(out, toQuat(value));
    }
    case M("addSegment"):
      FORM(3);
      return putInteger(out, an.addSegment(stringOf(a[0]).cStr(), argFloat(a[1]), argFloat(a[2])));
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult bundleNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const AnimationBundle b = AnimationBundle::cast(o);
  switch (m) {
    case M("entryCount"): FORM(0); return putInteger(out, (s32)b.animationCount());
    case M("copy"):
      if (n > 1) return ZY_NOT_HANDLED;
      return putObject(out, n == 1 ? b.copy(argBoolean(a[0])) : b.copy());
    case M("addEntry"): {
      FORM(2);
      Group g;
      argGroup(a[0], g);
      return putInteger(out, b.addEntry(g, indexOf(a[1])));
    }
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult fontNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Font f = Font::cast(o);
  switch (m) {
    case M("height"): FORM(0); return putFloat(out, f.height());
    case M("shader"): FORM(0); return putObject(out, f.shader());
    case M("familyName"): FORM(0); return putString(out, f.familyName());
    case M("styleName"): FORM(0); return putString(out, f.styleName());
    case M("ascender"): FORM(0); return putFloat(out, f.ascender());
    case M("descender"): FORM(0); return putFloat(out, f.descender());
    case M("setFamilyName"): FORM(1); f.setFamilyName(stringOf(a[0]).cStr()); return ZY_OK;
    case M("setStyleName"): FORM(1); f.setStyleName(stringOf(a[0]).cStr()); return ZY_OK;
    case M("setAscender"): FORM(1); f.setAscender(argFloat(a[0])); return ZY_OK;
    case M("setDescender"): FORM(1); f.setDescender(argFloat(a[0])); return ZY_OK;
    case M("setHeight"): FORM(1); f.setHeight(argFloat(a[0])); return ZY_OK;
    case M("setShader"): {
      FORM(1);
      Shader s;
      argShader(a[0], s);
      f.setShader(s);
      return ZY_OK;
    }
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult clipNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Clip c = Clip::cast(o);
  switch (m) {
    case M("size"): FORM(0); return putInteger(out, (s32)c.size());
    case M("createTime"): FORM(0); return putFloat(out, (float)c.createTime());
    case M("modifyTime"): FORM(0); return putFloat(out, (float)c.modifyTime());
    case M("mimeType"): FORM(0); return putString(out, c.mimeType().text());
    case M("majorType"): FORM(0); return putString(out, c.majorType().text());
    case M("minorType"): FORM(0); return putString(out, c.minorType().text());
    case M("truncate"): FORM(1); c.truncate(indexOf(a[0])); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult bitmapNatives(const Object& o, u32 m, u32 n, Variant* const*, Variant** out) {
  const Bitmap b = Bitmap::cast(o);
  switch (m) {
    case M("width"): FORM(0); return putInteger(out, (s32)b.width());
    case M("height"): FORM(0); return putInteger(out, (s32)b.height());
    case M("depth"): FORM(0); return putInteger(out, (s32)b.depth());
    case M("clipName"): FORM(0); return putString(out, b.clipName().text());
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult particleNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  switch (m) {
    case M("aspectRatio"): FORM(0); return putFloat(out, FxClassParticle::cast(o).aspectRatio());
    case M("setAspectRatio"): FORM(1); FxClassParticle::cast(o).setAspectRatio(argFloat(a[0])); return ZY_OK;
    default: return particleClassNatives(o, m, n, a, out);
  }
}

ZyResult simpleSoundNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const SimpleSound s = SimpleSound::cast(o);
  switch (m) {
    case M("audioEffect"): FORM(0); return putObject(out, s.audioEffect());
    case M("setAudioEffect"): {
      FORM(1);
      AudioEffect e;
      argAudioEffect(a[0], e);
      s.setAudioEffect(e);
      return ZY_OK;
    }
    case M("volume"): FORM(0); return putFloat(out, s.volume());
    case M("fadeIn"): FORM(0); return putFloat(out, s.fadeInTime());
    case M("fadeOut"): FORM(0); return putFloat(out, s.fadeOutTime());
    case M("playing"): FORM(0); return putBoolean(out, s.isPlaying());
    case M("setVolume"): FORM(1); s.setVolume(argFloat(a[0])); return ZY_OK;
    case M("setFade"): FORM(2); s.setFadeTimes(argFloat(a[0]), argFloat(a[1])); return ZY_OK;
    case M("play"):
      // A simple sound plays with a loop flag only; a second flag is read
      // and has nothing to select.
      if (n < 1 || n > 2) return ZY_NOT_HANDLED;
      if (n == 2) argBoolean(a[1]);
      s.play(argBoolean(a[0]));
      return ZY_OK;
    case M("stop"): FORM(0); s.stop(); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult soundNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Sound s = Sound::cast(o);
  switch (m) {
    case M("fadeIn"): FORM(0); return putFloat(out, s.fadeInTime());
    case M("fadeOut"): FORM(0); return putFloat(out, s.fadeOutTime());
    case M("setFade"): FORM(2); s.setFadeTimes(argFloat(a[0]), argFloat(a[1])); return ZY_OK;
    case M("falloff"): FORM(0); return putFloat(out, s.minDistance());
    case M("range"): FORM(0); return putFloat(out, s.maxDistance());
    case M("effectOverride"): FORM(0); return putObject(out, s.audioEffect());
    case M("setFalloff"): FORM(1); s.setMinDistance(argFloat(a[0])); return ZY_OK;
    case M("setRange"): FORM(1); s.setMaxDistance(argFloat(a[0])); return ZY_OK;
    case M("setEffectOverride"): {
      FORM(1);
      AudioEffect e;
      argAudioEffect(a[0], e);
      s.setAudioEffect(e);
      return ZY_OK;
    }
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult portalNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Portal p = Portal::cast(o);
  switch (m) {
    case M("vertexCount"): FORM(0); return putInteger(out, (s32)p.vertexCount());
    case M("normal"): FORM(0); return putVector(out, p.normal());
    case M("getVertices"): {
      FORM(0);
      const u32 count = p.vertexCount();
      Utils::Vector<Vec3f> vertices;
      for (u32 i = 0; i < count; ++i)
        if (vertices.append(Vec3f{0, 0, 0}) < 0) return ZY_E_OUTOFMEMORY;
      if (count) p.getVertices(vertices.data(), count);
      ComRef<ZytVariantCollection> c;
      c.adopt(newVariantCollection());
      if (!c) return ZY_E_OUTOFMEMORY;
      for (u32 i = 0; i < count; ++i) {
        VariantRef v;
        v.adopt(newVariant());
        Vec3f* held = v ? v->vectorRef() : nullptr;
        if (!held) return ZY_E_OUTOFMEMORY;
        *held = vertices[i];
        if (c->appendVariant(v.get()) < 0) return ZY_E_OUTOFMEMORY;
      }
      return putCollection(out, c.get());
    }
    case M("setPolygon"): {
      FORM(2);
      // A null first argument has no vertices to read: refused.
      if (!a[0]) return ZY_NOT_HANDLED;
      Utils::Vector<Vec3f> vertices;
      ComRef<ZytVariantCollection> c;
      if (a[0]->kind() == VARIANT_COLLECTION) {
        VariantRef list;
        list.adopt(queryVariant(a[0]));
        if (list) list->getZytCollection(c.out());
      }
      if (c) {
        for (u32 i = 0; i < c->count(); ++i) {
          VariantRef element;
          c->getVariant(i, element.out());
          if (vertices.append(vectorOf(element.get())) < 0) return ZY_E_OUTOFMEMORY;
        }
      } else if (vertices.append(vectorOf(a[0])) < 0) {
        return ZY_E_OUTOFMEMORY;
      }
      p.setPolygon(vertices.count(), vertices.data(), vectorOf(a[1]));
      return ZY_OK;
    }
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult lodHolderNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const LodHolder l = LodHolder::cast(o);
  switch (m) {
    case M("lodCount"): FORM(0); return putInteger(out, (s32)l.lodCount());
    case M("lodRange"): FORM(0); return putFloat(out, l.lodRange());
    case M("lodTransitionTime"): FORM(0); return putFloat(out, l.lodTransitionTime());
    case M("setLodRange"): FORM(1); l.setLodRange(argFloat(a[0])); return ZY_OK;
    case M("setLodTransitionTime"): FORM(1); l.setLodTransitionTime(argFloat(a[0])); return ZY_OK;
    case M("lod"): FORM(1); return putObject(out, l.lod(indexOf(a[0])));
    case M("addLod"): FORM(2); l.addLod(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK;
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult meshNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Mesh mesh = Mesh::cast(o);
  switch (m) {
    case M("vertexCount"): FORM(0); return putInteger(out, (s32)mesh.vertexCount());
    case M("triangleCount"): FORM(0); return putInteger(out, (s32)mesh.triangleCount());
    case M("wedgeCount"): FORM(0); return putInteger(out, (s32)mesh.wedgeCount());
    case M("collideable"): FORM(0); return putBoolean(out, mesh.collideable());
    case M("setCollideable"): FORM(1); mesh.setCollideable(argBoolean(a[0])); return ZY_OK;
    case M("addRod"): {
      FORM(4);
      Shader s;
      argShader(a[3], s);
      mesh.addRod(vectorOf(a[0]), vectorOf(a[1]), argFloat(a[2]), s);
      return ZY_OK;
    }
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult intersectionMeshNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  if (m != M("triangleCount")) return geomNatives(o, m, n, a, out);
  FORM(0);
  return putInteger(out, (s32)IntersectionMesh::cast(o).triangleCount());
}

ZyResult transitionNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Transition t = Transition::cast(o);
  switch (m) {
    case M("geom"): FORM(1); return putObject(out, t.geom(indexOf(a[0])));
    case M("geomCount"): FORM(0); return putInteger(out, (s32)t.geomCount());
    case M("transitionTime"): FORM(0); return putFloat(out, t.transitionTime());
    case M("setTransitionTime"): FORM(1); t.setTransitionTime(argFloat(a[0])); return ZY_OK;
    case M("addGeom"): FORM(2); t.addGeom(indexOf(a[0]), castOf<Geom>(a[1])); return ZY_OK;
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult skinNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Skin s = Skin::cast(o);
  switch (m) {
    case M("vertexCount"): FORM(0); return putInteger(out, (s32)s.vertexCount());
    case M("triangleCount"): FORM(0); return putInteger(out, (s32)s.triangleCount());
    case M("wedgeCount"): FORM(0); return putInteger(out, (s32)s.wedgeCount());
    case M("setCollideable"): FORM(1); s.setCollideable(argBoolean(a[0])); return ZY_OK;
    case M("jointCount"): FORM(0); return putInteger(out, (s32)s.jointCount());
    case M("weight"): FORM(2); return putFloat(out, s.weight(indexOf(a[0]), indexOf(a[1])));
    case M("setWeight"): FORM(3); s.setWeight(indexOf(a[0]), indexOf(a[1]), argFloat(a[2])); return ZY_OK;
    default: return geomNatives(o, m, n, a, out);
  }
}

ZyResult sequenceNatives(const Object& o, u32 m, u32 n, Variant* const*, Variant** out) {
  const FxClassSequence s = FxClassSequence::cast(o);
  switch (m) {
    case M("size"): FORM(0); return putInteger(out, s.size());
    case M("clear"): FORM(0); s.clear(); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult textureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Texture t = Texture::cast(o);
  switch (m) {
    case M("levels"): FORM(0); return putInteger(out, (s32)t.levels());
    case M("setLevel"): FORM(2); t.setLevel(indexOf(a[0]), castOf<Bitmap>(a[1])); return ZY_OK;
    case M("level"): FORM(1); return putObject(out, t.level(indexOf(a[0])));
    case M("setLowestLoadLevel"): FORM(1); t.setLowestLoadLevel(indexOf(a[0])); return ZY_OK;
    case M("lowestLoadLevel"): FORM(0); return putInteger(out, t.lowestLoadLevel());
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult frameTextureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const FrameTexture f = FrameTexture::cast(o);
  switch (m) {
    case M("texture"): FORM(0); return putObject(out, f.texture());
    case M("rows"): FORM(0); return putInteger(out, f.rows());
    case M("columns"): FORM(0); return putInteger(out, f.columns());
    case M("setTexture"): {
      FORM(1);
      Texture t;
      argTexture(a[0], t);
      f.setTexture(t);
      return ZY_OK;
    }
    case M("setRows"): FORM(1); f.setRows((u16)argInteger(a[0])); return ZY_OK;
    case M("setColumns"): FORM(1); f.setColumns((u16)argInteger(a[0])); return ZY_OK;
    case M("setFrame"): FORM(2); f.setFrame((u16)argInteger(a[0]), castOf<Instance>(a[1])); return ZY_OK;
    case M("frame"): FORM(1); return putInteger(out, f.frame(castOf<Instance>(a[0])));
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult cameraTextureNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  if (m != M("camera")) return ZY_NOT_HANDLED;
  const CameraTexture c = CameraTexture::cast(o);
  if (n == 0) return putObject(out, c.camera());
  FORM(1);
  c.setCamera(castOf<Camera>(a[0]));
  return ZY_OK;
}

ZyResult shaderNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const Shader s = Shader::cast(o);
  switch (m) {
    case M("diffuseColor"): FORM(0); return putQuaternion(out, toQuat(s.diffuseColor()));
    case M("ambientColor"): FORM(0); return putQuaternion(out, toQuat(s.ambientColor()));
    case M("specularColor"): FORM(0); return putQuaternion(out, toQuat(s.specularColor()));
    case M("emissiveColor"): FORM(0); return putQuaternion(out, toQuat(s.emissiveColor()));
    case M("shininess"): FORM(0); return putFloat(out, s.shininess());
    case M("diffuseMap"): FORM(0); return putObject(out, s.diffuseMap());
    case M("specularMap"): FORM(0); return putObject(out, s.specularMap());
    case M("useMaterialAmbient"): FORM(0); return putBoolean(out, s.useMaterialAmbient());
    case M("useMaterialDiffuse"): FORM(0); return putBoolean(out, s.useMaterialDiffuse());
    case M("additiveBlend"): FORM(0); return putBoolean(out, s.additiveBlend());
    case M("depthWriteDisable"): FORM(0); return putBoolean(out, s.depthWriteDisable());
    case M("alphaMask"): FORM(0); return putBoolean(out, s.alphaMask());
    case M("setDiffuseMap"): {
      FORM(1);
      Texture t;
      argTexture(a[0], t);
      s.setDiffuseMap(t);
      return ZY_OK;
    }
    case M("setSpecularMap"): {
      FORM(1);
      Texture t;
      argTexture(a[0], t);
      s.setSpecularMap(t);
      return ZY_OK;
    }
    case M("setDiffuseColor"): FORM(1); s.setDiffuseColor(colorToVec4(argColor(a[0]))); return ZY_OK;
    case M("setAmbientColor"): FORM(1); s.setAmbientColor(colorToVec4(argColor(a[0]))); return ZY_OK;
    case M("setSpecularColor"): FORM(1); s.setSpecularColor(colorToVec4(argColor(a[0]))); return ZY_OK;
    case M("setEmissiveColor"): FORM(1); s.setEmissiveColor(colorToVec4(argColor(a[0]))); return ZY_OK;
    case M("setShininess"): FORM(1); s.setShininess(argFloat(a[0])); return ZY_OK;
    case M("setUseMaterialAmbient"): FORM(1); s.setUseMaterialAmbient(argBoolean(a[0])); return ZY_OK;
    case M("setUseMaterialDiffuse"): FORM(1); s.setUseMaterialDiffuse(argBoolean(a[0])); return ZY_OK;
    case M("setAdditiveBlend"): FORM(1); s.setAdditiveBlend(argBoolean(a[0])); return ZY_OK;
    case M("setDepthWriteDisable"): FORM(1); s.setDepthWriteDisable(argBoolean(a[0])); return ZY_OK;
    case M("setAlphaMask"): FORM(1); s.setAlphaMask(argBoolean(a[0])); return ZY_OK;
    case M("optimize"): FORM(0); s.optimize(); return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

ZyResult audioEffectNatives(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  const AudioEffect e = AudioEffect::cast(o);
  switch (m) {
    case M("effect"): FORM(0); return putInteger(out, e.effect());
    case M("setEffect"): FORM(1); e.setEffect(argInteger(a[0])); return ZY_OK;
    case M("floatEffectParameter"):
      FORM(2);
      return putFloat(out, e.floatEffectParameter(argInteger(a[0]), argInteger(a[1])));
    case M("setFloatEffectParameter"):
      FORM(3);
      e.setFloatEffectParameter(argInteger(a[0]), argInteger(a[1]), argFloat(a[2]));
      return ZY_OK;
    case M("intEffectParameter"):
      FORM(2);
      return putInteger(out, e.intEffectParameter(argInteger(a[0]), argInteger(a[1])));
    case M("setIntEffectParameter"):
      FORM(3);
      e.setIntEffectParameter(argInteger(a[0]), argInteger(a[1]), argInteger(a[2]));
      return ZY_OK;
    default: return ZY_NOT_HANDLED;
  }
}

#undef FORM

struct Family {
  u32 typeId;
  Natives natives;
};

// The families in the order their type ids are tried.
const Family kFamilies[] = {
    {Concept::typeId(), conceptNatives},
    {Group::typeId(), groupNatives},
    {Instance::typeId(), instanceNatives},
    {Microphone::typeId(), microphoneNatives},
    {FxInstance::typeId(), fxInstanceNatives},
    {TransitionInstance::typeId(), transitionInstanceNatives},
    {PortalInstance::typeId(), portalInstanceNatives},
    {ClusterInstance::typeId(), clusterInstanceNatives},
    {SoundInstance::typeId(), soundInstanceNatives},
    {Camera::typeId(), cameraNatives},
    {Light::typeId(), lightNatives},
    {Region::typeId(), regionNatives},
    {FxSource::typeId(), fxSourceNatives},
    {Cluster::typeId(), clusterNatives},
    {FxSourceCuboid::typeId(), cuboidNatives},
    {Environment::typeId(), environmentNatives},
    {Zone::typeId(), zoneNatives},
    {Clump::typeId(), clumpNatives},
    {KnowledgeSlice::typeId(), sliceNatives},
    {Animation::typeId(), animationNatives},
    {AnimationBundle::typeId(), bundleNatives},
    {Font::typeId(), fontNatives},
    {Clip::typeId(), clipNatives},
    {Bitmap::typeId(), bitmapNatives},
    {FxClass::typeId(), particleClassNatives},
    {FxClassParticle::typeId(), particleNatives},
    {SimpleSound::typeId(), simpleSoundNatives},
    {Sound::typeId(), soundNatives},
    {Portal::typeId(), portalNatives},
    {LodHolder::typeId(), lodHolderNatives},
    {Mesh::typeId(), meshNatives},
    {IntersectionMesh::typeId(), intersectionMeshNatives},
    {Transition::typeId(), transitionNatives},
    {Skin::typeId(), skinNatives},
    {FxClassSequence::typeId(), sequenceNatives},
    {Texture::typeId(), textureNatives},
    {FrameTexture::typeId(), frameTextureNatives},
    {CameraTexture::typeId(), cameraTextureNatives},
    {Shader::typeId(), shaderNatives},
    {AudioEffect::typeId(), audioEffectNatives},
};

}  // namespace

ZyResult nativeLibrary(const Object& o, u32 m, u32 n, Variant* const* a, Variant** out) {
  switch (m) {
    case M("destroy"):
    case M("name"):
    case M("diskSize"):
    case M("memorySize"):
    case M("generation"):
    case M("isPersistent"):
    case M("resident"):
    case M("adviseResidency"):
    case M("assets"):
    case M("addAsset"):
    case M("removeAsset"):
    case M("rename"):
    case M("loadAssets"):
    case M("addLoadAsset"):
    case M("removeLoadAsset"): return objectNatives(o, m, n, a, out);
    default: break;
  }
  const u32 type = o.typeId();
  for (const Family& f : kFamilies)
    if (f.typeId == type) return f.natives(o, m, n, a, out);
  return ZY_NOT_HANDLED;
}

}  // namespace Zy
