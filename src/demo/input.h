// The game's keyboard listener and the timed destroy queue.
#pragma once

#include "api/apigroup.h"
#include "app/statslayer.h"
#include "queue/listeners.h"
#include "utils/vector.h"

// Switches the statistics layer between its compact and full form on the
// start button.
class Input : public Zy::KeyboardListener {
public:
  static const int kToggleKey = 101;

  static Input* instance();
  // Frees the instance (the exit handler; tests start over with it).
  static void release();

  void keyPressed(const Zy::Layer& layer, int key) override;
  void keyReleased(const Zy::Layer&, int) override {}
  void keyboardFocusChanged(const Zy::Layer&, int) override {}
  void keyCharacter(const Zy::Layer&, signed char) override {}

  Zy::StatsLayer statsLayer() const { return m_statsLayer; }
  void setStatsLayer(const Zy::StatsLayer& layer) { m_statsLayer = layer; }

private:
  Zy::StatsLayer m_statsLayer;
};

// Destroys groups after a delay of game time.
class DestroyQueue {
public:
  static DestroyQueue* instance();
  static void release();

  // Equal due times keep the order of scheduling.
  void schedule(const Zy::Group& group, float delay);
  void update(float seconds);

  float clock() const { return m_clock; }
  u32 pending() const { return m_entries.count(); }

private:
  struct Entry {
    float due;
    Zy::Group group;
    bool operator==(const Entry& other) const { return due == other.due && group == other.group; }
  };

  float m_clock = 0.0f;
  Utils::Vector<Entry> m_entries;
};
