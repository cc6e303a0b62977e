/*
 * Finds routes between waypoints that have a clear straight line to one another. build works in
 * two stages: buildLinks casts rays between the nodes and records the clear pairs with their
 * lengths, then buildNextHops searches those lengths from each node and stores one neighbour per
 * ordered pair. Adding a waypoint only marks the tables as outdated, and nextWaypoint builds them
 * when next asked. A route is followed by asking again at each stop.
 */
#include "demo/waypoints.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "api/apizone.h"
#include "demo/singleton.h"
#include "utils/allocator.h"

namespace {

Vec3f positionInZone(const Zy::Group& group) { return group.position(group.zone().root()); }

}  // namespace

// Null when memory is refused; the next call then tries again.
WaypointGraph* WaypointGraph::instance() {
  return DemoSingleton<WaypointGraph>::get([] { return new (std::nothrow) WaypointGraph(); });
}

void WaypointGraph::release() { DemoSingleton<WaypointGraph>::release(); }

bool WaypointGraph::addWaypoint(const Zy::Group& group) {
  if (!group.zone().isValid() || m_nodes.find(group)) return false;
  if (m_nodes.append(group) < 0) return false;
  // Adding many waypoints in a row therefore costs a single build.
  m_built = 0;
  return true;
}

// Answers an empty group when there are no waypoints; on equal distances the earlier one stays.
// Each waypoint is measured from its own zone's root, so position must be in those coordinates.
Zy::Group WaypointGraph::nearestWaypoint(const Vec3f& position) const {
  Zy::Group best;
  float bestDistance = 0.0f;
  for (u32 i = 0; i < m_nodes.count(); ++i) {
    const float d = Vec3f::distance(position, positionInZone(m_nodes[i]));
    if (i == 0 || d < bestDistance) {
      best = m_nodes[i];
      bestDistance = d;
    }
  }
  return best;
}

// An empty group stands for an invalid argument, a failed build, no route, or from and to being
// the same.
Zy::Group WaypointGraph::nextWaypoint(const Zy::Group& from, const Zy::Group& to) {
  if (!from.isValid() || !to.isValid() || !build()) return Zy::Group();
  const auto* node = m_nextHops.find(GroupPair{from, to});
  return node ? node->value : Zy::Group();
}

// Reads the links as last built and does not build them itself: -1 means no link, or that no build
// has succeeded yet.
float WaypointGraph::linkLength(const Zy::Group& from, const Zy::Group& to) const {
  const auto* node = m_links.find(GroupPair{from, to});
  return node ? node->value : -1.0f;
}

bool WaypointGraph::build() {
  if (m_built) return true;
  // A ray refused memory may miss what it should hit: any refusal counts.
  const u32 refused = Utils::Allocator::refusedRequests();
  if (!buildLinks() || !buildNextHops() || Utils::refusedSince(refused)) {
    // Nothing half-built: the next call starts over.
    m_links.clear();
    m_nextHops.clear();
    m_linkTable.clear();
    return false;
  }
  m_built = 1;
  return true;
}

bool WaypointGraph::buildLinks() {
  m_links.clear();
  const u32 n = m_nodes.count();
  // The same links by node index, for the searches.
  if (!m_linkTable.resize(n * n)) return false;
  for (u32 k = 0; k < n * n; ++k) m_linkTable[k] = -1.0f;
  for (u32 i = 0; i < n; ++i) {
    const Zy::Group& a = m_nodes[i];
    const Zy::Zone zone = a.zone();
    const Zy::Group root = zone.root();
    const Vec3f p = a.position(root);
    for (u32 j = 0; j < n; ++j) {
      if (j == i) continue;
      const Vec3f t = m_nodes[j].position(root);
      const Vec3f d{t.x - p.x, t.y - p.y, t.z - p.z};
      const float squared = Vec3f::dot(d, d);
      const float length = squared > 0.0f ? std::sqrt(squared) : 0.0f;
      const float s = invSqrt(squared);
      const Zy::ZoneHit hit = zone.intersect(p, Vec3f{d.x * s, d.y * s, d.z * s}, 1, a, length);
      if (hit.hit) continue;
      auto* there = m_links.insert(GroupPair{a, m_nodes[j]});
      if (!there) return false;
      there->value = length;
      // One clear ray links both directions, although each pair is tried from both ends. Equal
      // lengths both ways are what lets buildNextHops read its searches backwards.
      auto* back = m_links.insert(GroupPair{m_nodes[j], a});
      if (!back) return false;
      back->value = length;
      m_linkTable[i * n + j] = length;
      m_linkTable[j * n + i] = length;
    }
  }
  return true;
}

// Dijkstra's search from every node: the next node is chosen by a scan of
// the open list in the node list's order (ties keep the earlier entry).
bool WaypointGraph::buildNextHops() {
  m_nextHops.clear();
  const u32 n = m_nodes.count();
  const float infinite = std::numeric_limits<float>::infinity();
  // No link: an infinite length, which relaxes nothing.
  Utils::Vector<float> lengthsOf;
  if (!lengthsOf.resize(n * n)) return false;
  float* lengths = lengthsOf.data();
  for (u32 k = 0; k < n * n; ++k) lengths[k] = m_linkTable[k] < 0.0f ? infinite : m_linkTable[k];

  Utils::Vector<float> distanceOf;
  Utils::Vector<s32> previousOf;
  Utils::Vector<u32> openOf;
  if (!distanceOf.resize(n) || !previousOf.resize(n) || !openOf.resize(n)) return false;
  float* distance = distanceOf.data();
  s32* previous = previousOf.data();
  u32* open = openOf.data();
  for (u32 s = 0; s < n; ++s) {
    for (u32 k = 0; k < n; ++k) {
      open[k] = k;
      distance[k] = k == s ? 0.0f : infinite;
      previous[k] = -1;
    }
    for (u32 left = n; left > 0; --left) {
      u32 chosen = 0;
      for (u32 o = 1; o < left; ++o)
        if (distance[open[o]] < distance[open[chosen]]) chosen = o;
      const u32 m = open[chosen];
      const float* from = lengths + m * n;
      for (u32 o = 0; o < left; ++o) {
        const u32 u = open[o];
        // An unreachable node has an infinite distance when chosen. Infinity is not less than
        // infinity, so it changes nothing and its own previous entry stays -1.
        const float alt = distance[m] + from[u];
        if (alt < distance[u]) {
          distance[u] = alt;
          previous[u] = (s32)m;
        }
      }
      // Out of the open list, the others keeping their order.
      std::memmove(open + chosen, open + chosen + 1, (left - chosen - 1) * sizeof *open);
    }
    // previous[v] is the node before v on the way from s, and so the first stop on the way back
    // from v to s. In a chain A, B, C the search from A has B before C, stored as the hop from C
    // towards A.
    for (u32 v = 0; v < n; ++v) {
      auto* hop = m_nextHops.insert(GroupPair{m_nodes[v], m_nodes[s]});
      if (!hop) return false;
      hop->value = previous[v] < 0 ? Zy::Group() : m_nodes[(u32)previous[v]];
    }
  }
  return true;
}
