// The waypoints the Badtracts walk between: every two that see each other
// are linked, and the next waypoint on a shortest chain is precomputed for
// every pair.
#pragma once

#include "api/apigroup.h"
#include "maths/vec.h"
#include "utils/treemap.h"
#include "utils/vector.h"

class WaypointGraph {
public:
  struct GroupPair {
    Zy::Group from;
    Zy::Group to;
    bool operator<(const GroupPair& o) const { return from < o.from || (from == o.from && to < o.to); }
  };

  static WaypointGraph* instance();
  // Frees the instance (the exit handler; tests start over with it).
  static void release();

  // Only a group in a zone, and only once; false when not added (also
  // without memory).
  bool addWaypoint(const Zy::Group& group);
  // Null when there are no nodes; ties keep the earlier node.
  Zy::Group nearestWaypoint(const Vec3f& position) const;
  // The neighbour of from on a shortest chain to to; null when from is to,
  // when to cannot be reached, when either handle is not valid or when the
  // graph could not be built for want of memory.
  Zy::Group nextWaypoint(const Zy::Group& from, const Zy::Group& to);
  // False without memory, with nothing built (the next call starts over).
  bool build();

  const Utils::Vector<Zy::Group>& nodes() const { return m_nodes; }
  u32 nodeCount() const { return m_nodes.count(); }
  const Zy::Group& node(u32 i) const { return m_nodes[i]; }
  bool isBuilt() const { return m_built != 0; }
  // The length of the link, or a negative value when there is none.
  float linkLength(const Zy::Group& from, const Zy::Group& to) const;

  // The two halves of the build: one ray per ordered pair, then one
  // shortest-chain search per node over the links. False without memory,
  // the half done left for build() to clear.
  bool buildLinks();
  bool buildNextHops();

private:
  Utils::Vector<Zy::Group> m_nodes;
  Zy::TreeMap<GroupPair, float> m_links;
  Zy::TreeMap<GroupPair, Zy::Group> m_nextHops;
  // The links' lengths by node index (-1: none), made with the links.
  Utils::Vector<float> m_linkTable;
  u32 m_built = 0;
};
