// Moving and copying stored objects between open databases, with the
// knowledge-base facts that name and relate them (a clip with its packets),
// and the commit that fills a database with every clump's objects laid out
// contiguously, so that a clump can be read as one range of its file.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/vector.h"

class VolumeHeader;

namespace Zy {

// The transfer's answers besides 0 and ZY_E_INVALIDARG.
enum : ZyResult {
  // The object is in the target already; nothing done.
  TRANSFER_ALREADY_THERE = 0x40702,
  // A clip whose name the target already gives an object; nothing done.
  TRANSFER_CLIP_NAME_TAKEN = 0x40703,
  // Copied, but the target names another object so, or there was no
  // memory for them (out of memory raised): no facts copied.
  TRANSFER_FACTS_LEFT = 0x40704,
  // A move whose name the target already gives an object; nothing done.
  TRANSFER_MOVE_NAME_TAKEN = (ZyResult)0x80040701,
};

// The codes the calls answer (none raised but out of memory):
// | call           | codes                                                           |
// | transferObject | ZY_E_INVALIDARG a null reference, no target, an object in no    |
// |                | volume, or the store refuses; the four above; ZY_E_OUTOFMEMORY  |
// |                | no memory for the object, for a move's facts, for a clip's      |
// |                | packets or for its leaving the source (nothing moved or copied) |
// | commitClumps   | none (a count; -1 for a target that takes no new objects);      |
// |                | ZY_E_OUTOFMEMORY some of the commit found no memory (-1)        |
//
// Copies or moves the stored object into the target volume under its id.
// out receives the object's new record, then, for a clip, its packets in
// offset order. With knowledge the object's concept and facts go along.
// A clip is copied, rebuilt from its packets (unless keepPackets) and,
// for a move, destroyed in its source.
ZyResult transferObject(const ZytOIDRefBase& reference, Utils::Vector<ZytOIDRef<>>& out, VolumeHeader* target,
                        bool withKnowledge, bool move, bool keepPackets);

// Copies every clump of every open database, and the objects its entries
// name, into the target, each clump's elements one after the other; with
// rewrite, objects already in the target get a copy of their element laid
// out with their clump too. The count of objects copied and elements
// written, or -1 when the target takes no new objects or some of the
// commit found no memory (what could be done is done).
s32 commitClumps(VolumeHeader* target, bool rewrite);

}  // namespace Zy
