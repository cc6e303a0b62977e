// Effect contexts: a volume, an effect type and numbered parameters; while
// active a context owns a voice group on the device.
#pragma once

#include "audio/audio.h"
#include "utils/vector.h"

namespace Audio {

class ManagerImpl;

// While m_active is 1, m_group is the device group that carries these settings. The parameter maps
// hold values for the current m_type only.
class ContextImpl : public Com::ComObject2<Context, Context2, ContextImpl> {
public:
  ContextImpl();
  ~ContextImpl() override;

  // An unchecked downcast: the pointer must come from a ContextImpl.
  static ContextImpl* from(Context* c) { return static_cast<ContextImpl*>(c); }
  static ContextImpl* from(Context2* c) { return static_cast<ContextImpl*>(c); }
  Context* asContext() { return this; }
  Context2* asContext2() { return this; }

  float volume() override { return m_volume; }
  int isActive() override { return m_active; }
  int effectType() override { return m_type; }
  float floatParameter(u32 index, u32 subIndex) override;
  int intParameter(u32 index, u32 subIndex) override;
  ZyResult setVolume(float dB) override;
  ZyResult setActive(int active) override;
  ZyResult setType(int type) override;
  ZyResult setFloatParameter(u32 index, u32 subIndex, float value) override;
  ZyResult setIntParameter(u32 index, u32 subIndex, int value) override;

  GroupHandle group() const { return m_group; }

  static void registerFactory();

  // A parameter under its (index, sub-index) key.
  template <typename T>
  struct Parameter {
    u32 index;
    u32 subIndex;
    T value;
  };
  template <typename T>
  struct ByKey {
    static bool less(const Parameter<T>& a, const Parameter<T>& b) {
      // The index decides first: (1,9) comes before (2,0), and (2,0) before (2,1).
      return a.index < b.index || (a.index == b.index && a.subIndex < b.subIndex);
    }
    static bool equal(const Parameter<T>& a, const Parameter<T>& b) {
      // The value is left out, so a key with any value finds its entry. Must hold for exactly the
      // pairs that less puts in neither order.
      return a.index == b.index && a.subIndex == b.subIndex;
    }
  };
  template <typename T>
  using ParameterMap = Utils::OrderedVector<Parameter<T>, ByKey<T>>;

private:
  // Hands the caller a reference to release, or null without a manager or device.
  Device* device() const;
  // Stores the value and, while active, calls send with the device; the answer of send is then the
  // result.
  template <typename T, class Send>
  ZyResult setParameter(ParameterMap<T>& map, u32 index, u32 subIndex, T value, Send send);

  // In dB, never above 0.
  float m_volume;
  int m_type;
  int m_active;
  // Separate from the floats, so one key can hold an int and a float at once.
  ParameterMap<int> m_ints;
  ParameterMap<float> m_floats;
  GroupHandle m_group;
  ManagerImpl* m_manager;  // counted
};

}  // namespace Audio
