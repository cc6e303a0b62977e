/*
 * Writes an animation machine as indented text, taking names for machines, states, bindings and
 * user actions from an optional context that must be filled beforehand. writeMachineText runs one
 * MachineWriter: writeDocument collects segment names by their times, writes the bindings in
 * dependency order and hands over to writeMachine, which recurses through sub-machines and then
 * writes states with their sequences and actions. Text passes through writeText, which adds
 * indentation, to writeBytes, where a first failure silences the rest. The context finds names by
 * object identity, not by interface pointer.
 */
#include "game/machine/machwriter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/apianim.h"
#include "game/machine/markupiface.h"
#include "net/stream.h"
#include "utils/allocator.h"
#include "utils/format.h"

namespace Zy {

namespace {

// The object's identity: the view its root interface answers.
ComRef<Com::Unknown> identity(Com::Unknown* object) {
  // A COM object may answer different pointers for different interfaces, but its root interface
  // gives one pointer for its whole life; that makes it fit as a map key.
  ComRef<Com::Unknown> id;
  if (object) object->QueryInterface(Com::Unknown::IID, reinterpret_cast<void**>(id.out()));
  return id;
}

// A user action is known by its user-action view, which a holder answers
// for what it holds.
ComRef<Com::Unknown> userActionKey(Com::Unknown* action) {
  ComRef<UserActionEd> user = queryView<UserActionEd>(action);
  // Names entered for a bare user action are thus found again through the holder a sequence stores
  // in its place.
  return user ? identity(user.get()) : identity(action);
}

struct SegmentKey {
  float start;
  float end;
};

// Start decides, then end, compared exactly: a play action finds its segment's name when both
// times equal the segment's floats, with no tolerance.
struct SegmentOrder {
  static int compare(const SegmentKey& a, const SegmentKey& b) {
    if (a.start != b.start) return a.start < b.start ? -1 : 1;
    if (a.end != b.end) return a.end < b.end ? -1 : 1;
    return 0;
  }
};

// One writing pass.
class MachineWriter {
public:
  MachineWriter(Net::WriteStream* stream, AnimationWriterContextEd* context)
      : m_stream(stream), m_context(context), m_indentation(0), m_atLineStart(false), m_failed(false) {}

  ZyResult writeDocument(AnimationMachine* machine);

private:
  void writeBytes(const char* text, u32 length);
  void writeText(const char* text);
  void writeQuoted(const String& name);
  void writeLine(const char* text = nullptr);
  void writeNumber(float value);

  void writeMachine(AnimationMachine* machine);
  void writeModes(const char* title, AnimationMachine* machine, bool failures);
  void writeState(AnimationMachine* machine, AnimationStateEd* state);
  void writeTransitions(AnimationMachine* machine, AnimationStateEd* state);
  void writeSequence(AnimationMachine* machine, SequenceEd* sequence);
  void writeAction(AnimationMachine* machine, AnimationActionEd* action);
  void writePlay(AnimationMachine* machine, PlayActionEd* play);
  void writeIndex(IndexNodeEd* node, IndexNodeEd* exception);
  // How an operand is written: 0 as a name or a leaf (never in
  // parentheses), 1 as a union, 2 as a difference.
  u32 precedence(IndexNodeEd* node, IndexNodeEd* exception);
  bool dependsOnPending(IndexNodeEd* node, IndexNodeEd* tested, const Utils::Vector<ComRef<IndexNodeEd>>& pending);

  String stateName(AnimationStateEd* state) { return m_context ? m_context->stateName(state) : String(); }

  Net::WriteStream* m_stream;
  // May be null; names and bindings are then left out. writeMachineText holds a reference while
  // the writer runs.
  AnimationWriterContextEd* m_context;
  TreeMap<SegmentKey, String, SegmentOrder> m_segments;
  u32 m_indentation;
  bool m_atLineStart;
  bool m_failed;
};

void MachineWriter::writeBytes(const char* text, u32 length) {
  // After a failure nothing more is sent, so the stream holds an unbroken beginning of the text
  // and not one with gaps.
  if (m_failed || length == 0) return;
  u32 written = 0;
  // A short write counts as a failure too; the error surfaces at the end of writeDocument.
  if (!m_stream->write(text, length, &written) || written != length) m_failed = true;
}

void MachineWriter::writeText(const char* text) {
  // Indentation waits until text arrives, so a caller that lowers m_indentation and then writes
  // the closing brace gets the outer depth. Depth 2 puts down four spaces.
  if (m_atLineStart) {
    m_atLineStart = false;
    for (u32 i = 0; i < m_indentation; ++i) writeBytes("  ", 2);
  }
  if (text) writeBytes(text, (u32)std::strlen(text));
}

void MachineWriter::writeQuoted(const String& name) {
  // A name the context does not have is written as nothing.
  if (!name.text()) return;
  writeText("\"");
  writeText(name.text());
  writeText("\"");
}

void MachineWriter::writeLine(const char* text) {
  if (text) writeText(text);
  writeText("\n");
  m_atLineStart = true;
}

void MachineWriter::writeNumber(float value) {
  char buffer[80];
  formatMachineNumber(value, buffer, sizeof buffer);
  writeText(buffer);
}

ZyResult MachineWriter::writeDocument(AnimationMachine* machine) {
  m_indentation = 0;
  m_atLineStart = false;
  m_segments.clear();
  const Animation animation = Animation::cast(machine->animation());
  if (animation.isValid()) {
    for (u32 i = 0; i < animation.segmentCount(); ++i) {
      String name;
      SegmentKey key = {0, 0};
      if (ZY_FAILED(animation.segment(i, name, key.start, key.end))) continue;
      // Two segments with the same times share one node, and the later name replaces the earlier.
      if (auto* node = m_segments.insert(key)) node->value = name;
    }
  }
  if (m_context) {
    Utils::Vector<ComRef<IndexNodeEd>> pending;
    for (u32 i = 0; i < m_context->bindingCount(); ++i) {
      ComRef<IndexNodeEd> node;
      m_context->binding(i, node.out());
      (void)pending.append(node);  // a refusal is counted: the write answers out of memory
    }
    // Each round writes the first binding that refers to no other pending one. With a = b + x
    // listed before b, the first round passes over a and takes b; the second takes a.
    for (;;) {
      u32 chosen = pending.count();
      for (u32 i = 0; i < pending.count() && chosen == pending.count(); ++i) {
        if (!dependsOnPending(pending[i].get(), pending[i].get(), pending)) chosen = i;
      }
      // Bindings that name each other in a cycle are never written.
      if (chosen == pending.count()) break;
      IndexNodeEd* node = pending[chosen].get();
      writeText("binding ");
      writeQuoted(m_context->bindingName(node));
      writeText(" = ");
      // The node is its own exception here: otherwise its name would be found and the definition
      // would read as the name itself.
      writeIndex(node, node);
      writeLine();
      pending.removeAt(chosen);
    }
    writeLine();
  }
  writeMachine(machine);
  return m_failed ? ZY_E_SHORT_WRITE : ZY_OK;
}

void MachineWriter::writeMachine(AnimationMachine* machine) {
  writeText("machine ");
  if (m_context) writeQuoted(m_context->machineName(machine));
  writeLine();
  writeLine("{");
  ++m_indentation;
  ComRef<IndexNodeEd> binding;
  machine->binding(binding.out());
  if (binding) {
    writeText("binding = ");
    writeIndex(binding.get(), nullptr);
    writeLine();
  }
  ComRef<AnimationStateEd> start;
  machine->startState(start.out());
  // The start state is given by name alone, so without a context the line is left out.
  if (start && m_context) {
    writeText("start = ");
    writeQuoted(stateName(start.get()));
    writeLine();
  }
  writeText("speed = ");
  writeNumber(machine->speed());
  writeLine();
  writeLine();
  writeModes("modes", machine, false);
  writeModes("failures", machine, true);

  // Sub-machines before the states: a branch in a state's own sequence
  // reads back only when its machine stands before it.
  for (u32 i = 0; i < machine->childCount(); ++i) {
    ComRef<AnimationMachine> child;
    machine->childAt(i, child.out());
    if (child) writeMachine(child.get());
  }
  // A state after its parent; states whose parents form a cycle are left.
  const u32 n = machine->stateCount();
  Utils::Vector<ComRef<AnimationStateEd>> left;
  for (u32 i = 0; i < n; ++i) {
    ComRef<AnimationStateEd> s;
    machine->stateAt(i, s.out());
    (void)left.append(s);  // a refusal is counted: the write answers out of memory
  }
  bool first = true;
  for (;;) {
    u32 chosen = left.count();
    for (u32 i = 0; i < left.count() && chosen == left.count(); ++i) {
      ComRef<AnimationStateEd> parent;
      if (left[i]) left[i]->parent(parent.out());
      u32 at = 0;
      // Free to write: no parent, or a parent not among those left, such as one already written. A
      // null entry counts as free too and is dropped without a state block.
      if (!parent || !left.find(parent, &at)) chosen = i;
    }
    if (chosen == left.count()) break;
    if (!first) writeLine();
    first = false;
    if (left[chosen]) writeState(machine, left[chosen].get());
    left.removeAt(chosen);
  }
  --m_indentation;
  writeLine("}");
}

void MachineWriter::writeModes(const char* title, AnimationMachine* machine, bool failures) {
  const u32 n = failures ? machine->failureCount() : machine->modeCount();
  if (n == 0) return;
  writeLine(title);
  writeLine("{");
  ++m_indentation;
  for (u32 i = 0; i < n; ++i) {
    ComRef<AnimationModeEd> mode;
    if (failures)
      machine->failureAt(i, mode.out());
    else
      machine->modeAt(i, mode.out());
    if (mode) writeQuoted(mode->name());
    writeLine();
  }
  --m_indentation;
  writeLine("}");
  writeLine();
}

void MachineWriter::writeState(AnimationMachine* machine, AnimationStateEd* state) {
  writeText("state ");
  writeQuoted(stateName(state));
  ComRef<AnimationStateEd> parent;
  state->parent(parent.out());
  if (parent) {
    writeText(" extends ");
    writeQuoted(stateName(parent.get()));
  }
  writeLine();
  writeLine("{");
  ++m_indentation;
  ComRef<SequenceEd> sequence;
  state->sequence(sequence.out());
  if (sequence) {
    writeText("sequence = ");
    writeSequence(machine, sequence.get());
    writeLine();
    writeLine();
  }
  if (m_context) writeTransitions(machine, state);
  --m_indentation;
  writeLine("}");
}

void MachineWriter::writeTransitions(AnimationMachine* machine, AnimationStateEd* state) {
  ComRef<TransitionIteratorEd> it;
  if (ZY_FAILED(state->transitions(it.out())) || !it || !it->hasMore()) return;
  writeLine("transitions");
  writeLine("{");
  ++m_indentation;
  for (; it->hasMore(); it->next()) {
    ComRef<TransitionEd> t;
    it->current(t.out());
    if (!t) continue;
    ComRef<AnimationModeEd> mode;
    t->mode(mode.out());
    if (mode)
      writeQuoted(mode->name());
    else
      writeText("default");
    // Weight 1 goes unsaid; a weight of 3 on the mode run gives "run"[3].
    if (t->weight() != 1) {
      // Room for the longest case, [-2147483648], which takes 13 characters and the terminator.
      char buffer[16];
      Utils::formatString(buffer, sizeof buffer, "[%d]", (int)t->weight());
      writeText(buffer);
    }
    writeText(":\t");
    ComRef<SequenceEd> sequence;
    t->sequence(sequence.out());
    if (sequence) {
      const float blend = t->blendTime();
      // Exactly -1 is written as the sign $, 0 is left out, and other values stand as a number:
      // 0.5 puts 0.5 + before the sequence.
      if (blend == -1.0f) {
        writeText("$ + ");
      } else if (blend != 0.0f) {
        writeNumber(blend);
        writeText(" + ");
      }
      writeSequence(machine, sequence.get());
    } else {
      writeText("fail");
    }
    writeLine();
  }
  --m_indentation;
  writeLine("}");
}

void MachineWriter::writeSequence(AnimationMachine* machine, SequenceEd* sequence) {
  const u32 n = sequence->count();
  // The word keeps an empty sequence apart from a missing one, which a transition writes as fail.
  if (n == 0) {
    writeText("none");
    return;
  }
  for (u32 i = 0; i < n; ++i) {
    if (i) writeText(" + ");
    ComRef<AnimationActionEd> action;
    sequence->actionAt(i, action.out());
    if (action) writeAction(machine, action.get());
  }
}

void MachineWriter::writePlay(AnimationMachine* machine, PlayActionEd* play) {
  const SegmentKey key = {play->start(), play->end()};
  // Named segments come first; a speed other than 1 goes before the name as a factor, so speed 2
  // on walk gives 2*"walk".
  if (auto* segment = m_segments.find(key)) {
    if (play->speed() != 1.0f) {
      writeNumber(play->speed());
      writeText("*");
    }
    writeQuoted(segment->value);
    return;
  }
  // A play over the exact span of the animation takes the animation's own name; what matches
  // neither becomes a question mark.
  const Animation animation = machine ? Animation::cast(machine->animation()) : Animation();
  if (animation.isValid() && animation.startTime() == key.start && animation.endTime() == key.end) {
    writeQuoted(animation.name());
    return;
  }
  writeText("?");
}

void MachineWriter::writeAction(AnimationMachine* machine, AnimationActionEd* action) {
  // The views are tried in turn and the first that answers decides the form, so the order of these
  // tests matters for an object with several views. An object with none of them writes nothing.
  if (ComRef<PlayActionEd> play = queryView<PlayActionEd>(action)) {
    writePlay(machine, play.get());
  } else if (ComRef<TransitionActionEd> go = queryView<TransitionActionEd>(action)) {
    ComRef<AnimationStateEd> state;
    go->state(state.out());
    if (m_context) writeQuoted(stateName(state.get()));
  } else if (ComRef<EventActionEd> event = queryView<EventActionEd>(action)) {
    ComRef<AnimationEventEd> e;
    event->event(e.out());
    writeText("event(");
    if (e) writeQuoted(e->name());
    writeText(")");
  } else if (ComRef<ModeActionEd> modeAction = queryView<ModeActionEd>(action)) {
    ComRef<AnimationModeEd> mode;
    modeAction->mode(mode.out());
    writeText("transition(");
    if (mode)
      writeQuoted(mode->name());
    else
      writeText("default");
    writeText(")");
  } else if (ComRef<BranchActionEd> branch = queryView<BranchActionEd>(action)) {
    ComRef<AnimationMachine> child;
    // An index past the children names no machine.
    if (machine && branch->index() < machine->childCount()) machine->childAt(branch->index(), child.out());
    writeText("branch(");
    if (m_context && child)
      writeQuoted(m_context->machineName(child.get()));
    else
      writeText("?");
    writeText(")");
  } else if (queryView<MergeActionEd>(action)) {
    writeText("merge");
  } else if (ComRef<UserActionEd> user = queryView<UserActionEd>(action)) {
    if (!m_context) {
      writeText("?");
      return;
    }
    String first, second;
    m_context->userActionNames(user.get(), &first, &second);
    writeText("user-action(");
    writeQuoted(first);
    writeText(", ");
    writeQuoted(second);
    writeText(")");
  } else if (ComRef<BranchActionEd2> branch2 = queryView<BranchActionEd2>(action)) {
    writeText("branch(");
    ComRef<AnimationMachine> target;
    if (m_context && machine && branch2->machine(machine, target.out()) == ZY_OK && target)
      writeQuoted(m_context->machineName(target.get()));
    else
      writeText("?");
    writeText(", ");
    writeNumber(branch2->blendTime());
    ComRef<AnimationStateEd> state;
    branch2->state(state.out());
    if (state) {
      writeText(", ");
      if (m_context)
        writeQuoted(stateName(state.get()));
      else
        writeText("?");
    }
    writeText(")");
  }
}

u32 MachineWriter::precedence(IndexNodeEd* node, IndexNodeEd* exception) {
  ComRef<OperatorIndexNodeEd> op = queryView<OperatorIndexNodeEd>(node);
  if (!op) return 0;
  // A named operator is written as its name, a single token that needs no parentheses; the
  // exception is written out, so its operator counts.
  if (m_context && node != exception && m_context->bindingName(node).length() != 0) return 0;
  ComRef<IndexNodeEd> left, right;
  op->child(0, left.out());
  op->child(1, right.out());
  // Such a node is written as its left child, so it binds as that child does.
  if (!right) return precedence(left.get(), exception);
  return op->operatorCode() == 1 ? 2 : 1;
}

void MachineWriter::writeIndex(IndexNodeEd* node, IndexNodeEd* exception) {
  if (!node) return;
  // A name takes the place of the whole subtree, which is why writeDocument puts a binding ahead
  // of those that refer to it.
  if (m_context && node != exception) {
    const String name = m_context->bindingName(node);
    if (name.length() != 0) {
      writeQuoted(name);
      return;
    }
  }
  if (ComRef<MarkupIndexNodeEd> leaf = queryView<MarkupIndexNodeEd>(node)) {
    if (!m_context) return;
    const bool bracketed = (leaf->isBracketed() & 1) != 0;
    if (bracketed) writeText("[");
    writeText(leaf->name().text());
    if (bracketed) writeText("]");
  } else if (ComRef<OperatorIndexNodeEd> op = queryView<OperatorIndexNodeEd>(node)) {
    ComRef<IndexNodeEd> left, right;
    op->child(0, left.out());
    op->child(1, right.out());
    // Without a right child the node is its left child.
    if (!right) {
      writeIndex(left.get(), exception);
      return;
    }
    // '-' binds tighter than '+'; both group to the left.
    const u32 mine = op->operatorCode() == 1 ? 2 : 1;
    // Parentheses keep the tree's shape on reading back. (a + b) - c has l = 1 below mine = 2, so
    // the left side gets them; (a - b) - c has l = 2 and needs none. On the right an equal level
    // needs them too: a - (b - c) has r = 2.
    const u32 l = precedence(left.get(), exception), r = precedence(right.get(), exception);
    const bool leftParens = l != 0 && l < mine;
    const bool rightParens = r != 0 && r <= mine;
    if (leftParens) writeText("(");
    writeIndex(left.get(), exception);
    if (leftParens) writeText(")");
    writeText(mine == 2 ? " - " : " + ");
    if (rightParens) writeText("(");
    writeIndex(right.get(), exception);
    if (rightParens) writeText(")");
  } else if (queryView<CompleteIndexNodeEd>(node)) {
    if (m_context) writeText("all");
  }
}

// Walks the operator tree below node for a binding still pending. The tested node is itself in the
// list and would match at once, so it is exempt from the comparison while its children are still
// searched.
bool MachineWriter::dependsOnPending(IndexNodeEd* node, IndexNodeEd* tested,
                                     const Utils::Vector<ComRef<IndexNodeEd>>& pending) {
  if (!node) return false;
  if (node != tested) {
    for (const ComRef<IndexNodeEd>& p : pending) {
      if (p.get() == node) return true;
    }
  }
  ComRef<OperatorIndexNodeEd> op = queryView<OperatorIndexNodeEd>(node);
  if (!op) return false;
  ComRef<IndexNodeEd> left, right;
  op->child(0, left.out());
  op->child(1, right.out());
  return dependsOnPending(left.get(), tested, pending) || dependsOnPending(right.get(), tested, pending);
}

}  // namespace

void formatMachineNumber(float value, char* buffer, u32 size) {
  // NaN equals nothing, itself included, so the search below could not succeed for it; %g gives a
  // word for NaN and infinity.
  if (!std::isfinite(value)) {
    Utils::formatString(buffer, (int)size, "%g", (double)value);
    return;
  }
  // The fewest decimals that read back (as the scanner reads) to the same
  // float.
  for (int digits = 0; digits < 60; ++digits) {
    // 1.5 is first tried as 2, which reads back as another value, then as 1.5, which matches. An
    // integral value such as 30 ends at once with no decimal point.
    Utils::formatString(buffer, (int)size, "%.*f", digits, (double)value);
    if ((float)std::strtod(buffer, nullptr) == value) return;
  }
}

ZyResult writeMachineText(Net::WriteStream* stream, AnimationWriterContextEd* context, AnimationMachine* machine) {
  if (!stream || !machine) return ZY_E_INVALIDARG;
  // Keeps the context alive for the whole pass, since the writer stores a bare pointer.
  ComRef<AnimationWriterContextEd> held(context);
  // A name, a segment or a list entry refused memory leaves the text short:
  // any refusal on the way answers so.
  const u32 refused = Utils::Allocator::refusedRequests();
  MachineWriter writer(stream, context);
  const ZyResult r = writer.writeDocument(machine);
  // A refused allocation outranks a short write; the append results discarded during the pass rely
  // on this check.
  return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : r;
}

// The context.

SimpleWriterContextImpl::~SimpleWriterContextImpl() {
  m_bindings.clear();
  m_userActions.clear();
  m_bindingNames.clear();
  m_machines.clear();
  m_states.clear();
}

// A null object and one that was not entered look the same to the caller: both give an empty
// String.
String SimpleWriterContextImpl::nameIn(const NameMap& map, Com::Unknown* object) {
  ComRef<Com::Unknown> key = identity(object);
  if (!key) return String();
  auto* node = map.find(key);
  return node ? node->value : String();
}

// Without replace, the first name given to an object stands; machines and states use that, while
// bindings take the latest. A null name enters nothing.
void SimpleWriterContextImpl::enter(NameMap& map, Com::Unknown* object, const char* name, bool replace) {
  ComRef<Com::Unknown> key = identity(object);
  if (!key || !name) return;
  bool inserted = false;
  auto* node = map.insert(key, &inserted);
  if (node && (inserted || replace)) node->value = String(name);
}

// On a miss both strings are left as they were, so the writer's fresh ones stay empty.
ZyResult SimpleWriterContextImpl::userActionNames(Com::Unknown* action, String* first, String* second) {
  ComRef<Com::Unknown> key = userActionKey(action);
  auto* node = key ? m_userActions.find(key) : nullptr;
  if (!node) return ZY_E_INVALIDARG;
  if (first) *first = node->value.first;
  if (second) *second = node->value.second;
  return ZY_OK;
}

ZyResult SimpleWriterContextImpl::binding(u32 index, IndexNodeEd** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_bindings.count()) return ZY_E_INVALIDARG;
  return handOut(m_bindings[index].get(), out);
}

void SimpleWriterContextImpl::machine(AnimationMachine* machine, const char* name) {
  if (machine && name) enter(m_machines, machine, name, false);
}

// The machine argument plays no part: a state is found by its identity alone, whichever machine
// holds it.
void SimpleWriterContextImpl::state(AnimationStateEd* state, AnimationMachine*, const char* name) {
  if (state && name) enter(m_states, state, name, false);
}

void SimpleWriterContextImpl::userAction(Com::Unknown* action, const char* first, const char* second) {
  ComRef<Com::Unknown> key = userActionKey(action);
  if (!key) return;
  auto* node = m_userActions.insert(key);
  if (!node) return;
  // Names given again for the same action replace the earlier ones, unlike those of machines and
  // states.
  node->value.first = String(first);
  node->value.second = String(second);
}

// The name goes into the map and the node onto a list in the order told; writeDocument starts from
// that order and departs from it where one binding refers to another.
void SimpleWriterContextImpl::binding(IndexNodeEd* binding, const char* name) {
  if (!binding || !name) return;
  enter(m_bindingNames, binding, name, true);
  // A refusal is counted: the read that tells the context answers out of
  // memory.
  (void)m_bindings.append(ComRef<IndexNodeEd>(binding));
}

}  // namespace Zy
