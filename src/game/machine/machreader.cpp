/*
 * Turns the syntax tree of a machine text into machines with their states, sequences, transitions
 * and index nodes. The first pass walks the tree in text order and makes machines, bindings and
 * states with their own sequences; the second makes the transitions, once the states of all
 * machines are mapped by name. Names are looked up in a context that lives for one read, so what
 * the first pass looks up must be declared earlier in the text. A part that cannot be resolved is
 * reported and left out while the build goes on. Scanner and parser reports reach the reader
 * through a static pointer.
 */
#include "game/machine/machreader.h"

#include "api/apianim.h"
#include "game/entity/gamedevlog.h"
#include "game/machine/animfactory.h"
#include "game/machine/machlex.h"
#include "game/machine/machnode.h"
#include "game/machine/machparse.h"
#include "game/machine/markup.h"
#include "utils/allocator.h"

using namespace MachineSyntax;

namespace Zy {

namespace {

// The read in progress, for the scanner's and the parser's reports.
MachineReader* s_current = nullptr;

// A state that was made, with the tree node the second pass reads its transitions from.
struct StateEntry {
  ComRef<AnimationStateEd> state;
  StateDefNode* node;  // owned by the syntax tree
};

// One machine block: its states by name and the machine built for it.
struct MachineEntry {
  // Holds only states that were made; a start state, a base, a go-to-state action or a branch
  // finds its state here.
  TreeMap<Utils::String, StateEntry, StringOrder> states;
  // Held here too: a child its parent could not take for want of memory
  // must not leave a dangling machine for the branches that name it.
  ComRef<AnimationMachineEd> machine;
};

// What one read has built so far.
class MachineReadContext {
public:
  MachineReadContext(MachineReader* reader, const Object& animation) : m_reader(reader), m_animation(animation) {}
  ~MachineReadContext() {
    // Frees the entries, and with them no more than the references they hold to machines and
    // states.
    for (MachineEntry* entry : m_machines) delete entry;
  }

  // The top machine, or null when it could not be created.
  ComRef<AnimationMachineEd> build(MultiNode* root);

private:
  MachineReadContext(const MachineReadContext&) = delete;
  MachineReadContext& operator=(const MachineReadContext&) = delete;

  void defineBinding(DefNode* def);
  void buildMachine(AnimationMachineEd* machine, DefNode* block);
  void buildState(u32 entry, StateDefNode* node);
  void resolveTransitions(u32 entry, const StateEntry& state);
  void buildTransitions(u32 entry, AnimationStateEd* state, MultiNode* transition);
  ComRef<SequenceEd> buildSequence(u32 entry, SequenceNode* node, bool inState);
  ComRef<AnimationActionEd> buildAction(u32 entry, Node* node, bool inState);
  ComRef<AnimationActionEd> buildPlay(u32 entry, EditNode* node, bool inState);
  ComRef<AnimationActionEd> buildBranch(BranchNode* node);
  ComRef<IndexNodeEd> buildIndexNode(Node* node);
  ComRef<AnimationModeEd> modeOf(const Utils::String& name);
  bool isMarkupName(const Utils::String& name) const;

  // A new component; a failed creation is logged and answers null.
  template <class I>
  ComRef<I> create(const Com::Guid& clsid, const char* what);

  void report(s32 code, const Utils::String& text, s32 line) { m_reader->reportError(code, text.cStr(), line); }

  // Not counted: the reader must outlive the context.
  MachineReader* m_reader;
  Object m_animation;
  // Maps a machine's name to its index in m_machines.
  TreeMap<Utils::String, u32, StringOrder> m_machineNames;
  // Holds root bindings only; a value is null when its expression could not be built.
  TreeMap<Utils::String, ComRef<IndexNodeEd>, StringOrder> m_bindings;
  // Owned. Entries are only ever appended, so an index handed around as entry stays valid, and
  // each is allocated on its own, so a pointer to one survives the vector's growth.
  Utils::Vector<MachineEntry*> m_machines;
  ComRef<AnimationMachineEd> m_top;
};

// Logs a part that was not made: for want of memory when a request was
// refused since the count given.
void reportNotMade(const char* what, u32 refused) {
  if (Utils::refusedSince(refused))
    ZY_GAMEDEV_ERROR(__FILE__, __LINE__, "machine reader: out of memory for %s", what);
  else
    ZY_GAMEDEV_ERROR(__FILE__, __LINE__, "machine reader: could not create %s", what);
}

template <class I>
ComRef<I> MachineReadContext::create(const Com::Guid& clsid, const char* what) {
  // Taken before the attempt, so that a refusal counted since then tells a memory shortage from
  // another failure.
  const u32 refused = Utils::Allocator::refusedRequests();
  ComRef<I> made = createView<I>(clsid);
  if (!made) reportNotMade(what, refused);
  return made;
}

// Root items are taken in text order, so a binding serves only the expressions written after it.
// Machine blocks at the root are all built into the one top machine, but each gets an entry of its
// own, so state names must be unique only within a block.
ComRef<AnimationMachineEd> MachineReadContext::build(MultiNode* root) {
  m_top = create<AnimationMachineEd>(CLSID_MachineImpl, "a machine");
  if (!m_top) return m_top;
  m_top->setAnimation(m_animation);
  for (u32 i = 0; i < root->count(); ++i) {
    Node* item = root->child(i);
    if (item->kind == KIND_MACHINE)
      buildMachine(m_top.get(), static_cast<DefNode*>(item));
    else if (item->kind == KIND_BINDING)
      defineBinding(static_cast<DefNode*>(item));
  }
  // Empty when the root has no machine block or no entry could be made; the caller then gets the
  // bare top machine, not null.
  if (m_machines.isEmpty()) {
    m_reader->reportError(READ_NO_MACHINE, nullptr, 0);
    return m_top;
  }
  // Nested machines have entries here too. Transitions wait until now because their sequences may
  // go to a state, or branch to a machine, that is declared further down.
  for (u32 e = 0; e < m_machines.count(); ++e) {
    auto& states = m_machines[e]->states;
    for (auto* node = states.first(); node; node = states.next(node)) resolveTransitions(e, node->value);
  }
  return m_top;
}

// The first definition of a name wins and a later one is dropped with a report. Markup names are
// refused because an unbracketed leaf is looked up among the bindings first, so such a binding
// would hide the markup.
void MachineReadContext::defineBinding(DefNode* def) {
  if (m_bindings.find(def->name)) {
    report(READ_BINDING_NAME_USED, def->name, def->line);
    return;
  }
  if (isMarkupName(def->name)) {
    report(READ_BINDING_IS_MARKUP, def->name, def->line);
    return;
  }
  // Built before the name is entered, so an expression that uses its own name does not find itself
  // and the leaf is reported as unknown.
  ComRef<IndexNodeEd> node = def->count() ? buildIndexNode(def->child(0)) : ComRef<IndexNodeEd>();
  auto* entry = m_bindings.insert(def->name);
  // A null node is entered as well: later uses of the name then give null without another report.
  if (entry) entry->value = node;
  if (AnimationReaderListenerEd* listener = m_reader->listener()) listener->binding(node.get(), def->name.cStr());
}

// Fills a machine its caller has created, and calls itself for nested blocks. The entry and the
// name are in place before the items are built, so a branch inside the block can name this machine
// or one around it.
void MachineReadContext::buildMachine(AnimationMachineEd* machine, DefNode* block) {
  MachineEntry* made = new (std::nothrow) MachineEntry;
  // A negative index means the vector did not take the entry, which is then still ours to delete.
  if (!made || m_machines.append(made) < 0) {
    delete made;
    ZY_GAMEDEV_ERROR(__FILE__, __LINE__, "machine reader: out of memory");
    return;
  }
  made->machine.set(machine);
  // Fixed before the items are built, since nested machines append entries of their own.
  const u32 entry = m_machines.count() - 1;
  // A name used twice keeps leading to the first machine. This one is still built and keeps its
  // states, but no branch can reach it by name.
  if (m_machineNames.find(block->name)) {
    report(READ_MACHINE_NAME_USED, block->name, block->line);
  } else if (!block->name.isEmpty()) {
    if (auto* name = m_machineNames.insert(block->name)) name->value = entry;
    if (AnimationReaderListenerEd* listener = m_reader->listener()) listener->machine(machine, block->name.cStr());
  }
  float speed = 1.0f;
  // Start and speed are only noted in the loop and applied after it, so the start item may stand
  // before the state it names. When either is given more than once, the last one counts.
  const StringNode* start = nullptr;
  for (u32 i = 0; i < block->count(); ++i) {
    Node* item = block->child(i);
    switch (item->kind) {
      case KIND_MODES:
      case KIND_FAILURES: {
        const MultiStringNode* names = static_cast<MultiStringNode*>(item);
        for (const Utils::String& name : names->texts) {
          // Null for "default" as well as for a mode that could not be had; both are left out of
          // the lists.
          ComRef<AnimationModeEd> mode = modeOf(name);
          if (!mode) continue;
          if (item->kind == KIND_MODES)
            machine->addMode(mode.get());
          else
            machine->addFailure(mode.get());
        }
        break;
      }
      case KIND_STATE:
        buildState(entry, static_cast<StateDefNode*>(item));
        break;
      case KIND_MACHINE: {
        ComRef<AnimationMachineEd> child = create<AnimationMachineEd>(CLSID_MachineImpl, "a machine");
        if (!child) break;
        // Needed before the block is built, because buildPlay looks segments up in the animation
        // of the machine it builds for.
        child->setAnimation(machine->animation());
        buildMachine(child.get(), static_cast<DefNode*>(item));
        machine->addChild(child.get());
        break;
      }
      case KIND_BINDING: {
        DefNode* def = static_cast<DefNode*>(item);
        // Goes to this machine alone: unlike a root binding it is not entered in m_bindings, so no
        // expression can refer to it.
        ComRef<IndexNodeEd> node = def->count() ? buildIndexNode(def->child(0)) : ComRef<IndexNodeEd>();
        machine->setBinding(node.get());
        break;
      }
      case KIND_START:
        start = static_cast<StringNode*>(item);
        break;
      case KIND_SPEED:
        speed = static_cast<NumberNode*>(item)->value;
        break;
      default:
        break;
    }
  }
  if (start) {
    // A start state that is not found is let pass.
    if (auto* s = made->states.find(start->text)) machine->setStartState(s->value.state.get());
  }
  machine->setSpeed(speed);
}

// Makes the state with its sequence, maps it by name and links its base. A state dropped here
// loses its transitions too, since the second pass visits only mapped states.
void MachineReadContext::buildState(u32 entry, StateDefNode* node) {
  MachineEntry* machine = m_machines[entry];
  SequenceNode* sequence = nullptr;
  // Stops at the first sequence; a further one in the same state is ignored.
  for (u32 i = 0; i < node->count() && !sequence; ++i) {
    if (node->child(i)->kind == KIND_SEQUENCE) sequence = static_cast<SequenceNode*>(node->child(i));
  }
  Utils::String name = node->name;
  if (name.isEmpty() && sequence) {
    // Named after its first play, else "0".
    name = "0";
    // An event, then a play of "walk", then a play of "run" name the state "walk". A sequence of
    // events alone gives "0", so a second unnamed state of that sort in the block is reported as a
    // name already used.
    for (u32 i = 0; i < sequence->count(); ++i) {
      const Node* action = sequence->child(i);
      if (action->kind != KIND_PLAY) continue;
      const Utils::String& played = static_cast<const EditNode*>(action)->name;
      if (played.isEmpty()) continue;
      name = played;
      break;
    }
  }
  // Only a state with neither a name nor a sequence gets here, as a sequence yields at least "0".
  if (name.isEmpty()) {
    report(READ_UNNAMED_STATE, name, node->line);
    return;
  }
  if (machine->states.find(name)) {
    report(READ_STATE_NAME_USED, name, node->line);
    return;
  }
  ComRef<AnimationStateEd> state = create<AnimationStateEd>(CLSID_StateImpl, "a state");
  if (!state) return;
  // This state is not mapped yet, so a branch in its sequence can name neither this state nor a
  // later one of the block; the branch is then made without a state and the name reported.
  ComRef<SequenceEd> actions = sequence ? buildSequence(entry, sequence, true) : ComRef<SequenceEd>();
  state->setSequence(actions.get());
  machine->machine->addState(state.get());
  auto* mapped = machine->states.insert(name);
  // Without memory for the map entry the machine keeps the state, but no name leads to it and its
  // transitions are not built.
  if (!mapped) return;
  mapped->value.state = state;
  mapped->value.node = node;
  if (AnimationReaderListenerEd* listener = m_reader->listener())
    listener->state(state.get(), machine->machine.get(), name.cStr());
  if (node->base.isEmpty()) return;
  // The base is a state declared before, never the state itself.
  auto* base = machine->states.find(node->base);
  // The state is mapped by now, so one that names itself as base is found and has to be ruled out
  // by comparison. A refusal by setParent is reported under the same code as a missing base.
  if (!base || base->value.state == state || ZY_FAILED(state->setParent(base->value.state.get())))
    report(READ_UNKNOWN_STATE, node->base, node->line);
}

void MachineReadContext::resolveTransitions(u32 entry, const StateEntry& state) {
  for (u32 i = 0; i < state.node->count(); ++i) {
    Node* item = state.node->child(i);
    // The value 6 is a transitions list here because these are a state's items; the casts below
    // rest on that.
    if (item->kind != KIND_TRANSITIONS) continue;
    MultiNode* list = static_cast<MultiNode*>(item);
    for (u32 t = 0; t < list->count(); ++t)
      buildTransitions(entry, state.state.get(), static_cast<MultiNode*>(list->child(t)));
  }
}

// Child 0 lists the keys and child 1 is the target. Each key gives a transition of its own, and
// all of them share one sequence and one blend time: keys "walk" with weight 1 and "run" with
// weight 3 add two transitions. A target that is no sequence leaves the sequence null, and
// MachineImpl::applyMode refuses a mode when the transition it finds has none.
void MachineReadContext::buildTransitions(u32 entry, AnimationStateEd* state, MultiNode* transition) {
  if (transition->count() < 2) return;
  MultiNode* keys = static_cast<MultiNode*>(transition->child(0));
  Node* target = transition->child(1);
  // At run time -1 means that the transition does not cut in but waits until the running sequence
  // has run out.
  float blend = -1.0f;
  ComRef<SequenceEd> sequence;
  if (target->kind == KIND_SEQUENCE) {
    SequenceNode* actions = static_cast<SequenceNode*>(target);
    blend = actions->blend;
    sequence = buildSequence(entry, actions, false);
    // No action to run: nothing to blend into.
    if (!sequence || sequence->count() == 0) blend = -1.0f;
    // A sequence that could not be made is no fail transition.
    if (!sequence) return;
  }
  AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
  if (!factory) return;
  for (u32 k = 0; k < keys->count(); ++k) {
    const WeightStringNode* key = static_cast<WeightStringNode*>(keys->child(k));
    ComRef<AnimationModeEd> mode = modeOf(key->text);
    // modeOf answers null for "default" and for a failure alike. Only the first may go on, as a
    // transition with no mode; the name tells them apart.
    if (!mode && !(key->text == "default")) continue;
    ComRef<ZytTransition> made;
    const u32 refused = Utils::Allocator::refusedRequests();
    if (ZY_FAILED(factory->createTransition(mode.get(), sequence.get(), blend, (u32)key->weight, made.out())) ||
        !made) {
      reportNotMade("a transition", refused);
      continue;
    }
    state->addTransition(made.get());
  }
}

// An action that could not be built is skipped and the others still follow, so the sequence can be
// shorter than its node or even empty, which is why buildTransitions checks the count.
ComRef<SequenceEd> MachineReadContext::buildSequence(u32 entry, SequenceNode* node, bool inState) {
  ComRef<SequenceEd> sequence = create<SequenceEd>(CLSID_SequenceImpl, "a sequence");
  if (!sequence) return sequence;
  for (u32 i = 0; i < node->count(); ++i) {
    ComRef<AnimationActionEd> action = buildAction(entry, node->child(i), inState);
    if (action) sequence->appendAction(action.get());
  }
  return sequence;
}

ComRef<AnimationActionEd> MachineReadContext::buildAction(u32 entry, Node* node, bool inState) {
  switch (node->kind) {
    case KIND_PLAY:
      return buildPlay(entry, static_cast<EditNode*>(node), inState);
    case KIND_EVENT: {
      AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
      ComRef<EventActionEd> action = create<EventActionEd>(CLSID_EventActionImpl, "an event action");
      if (!factory || !action) return ComRef<AnimationActionEd>();
      const char* name = static_cast<EditNode*>(node)->name.cStr();
      ComRef<AnimationEventEd> event;
      if (factory->findEvent(name, event.out()) != ZY_OK) factory->event(name, event.out());
      action->setEvent(event.get());
      return queryView<AnimationActionEd>(action.get());
    }
    case KIND_MODE: {
      ComRef<ModeActionEd> action = create<ModeActionEd>(CLSID_ModeActionImpl, "a mode action");
      if (!action) return ComRef<AnimationActionEd>();
      // For "default" this hands over a null mode.
      action->setMode(modeOf(static_cast<EditNode*>(node)->name).get());
      return queryView<AnimationActionEd>(action.get());
    }
    case KIND_BRANCH:
      return buildBranch(static_cast<BranchNode*>(node));
    case KIND_MERGE:
      return queryView<AnimationActionEd>(create<MergeActionEd>(CLSID_MergeActionImpl, "a merge action").get());
    case KIND_USER_ACTION: {
      const MultiStringNode* texts = static_cast<MultiStringNode*>(node);
      // Texts that are not given are passed on as empty strings, never as null.
      const char* first = texts->texts.count() > 0 ? texts->texts[0].cStr() : "";
      const char* second = texts->texts.count() > 1 ? texts->texts[1].cStr() : "";
      ComRef<AnimationActionEd> action;
      if (AnimationReaderContextEd* context = m_reader->context())
        context->createUserAction(first, second, action.out());
      // Also reached when the reader has no context to make the action.
      if (!action) m_reader->reportError(READ_NO_USER_ACTION, first, node->line);
      return action;
    }
    default:
      return ComRef<AnimationActionEd>();
  }
}

// With inState false the name is tried as a state of this machine before it is tried as a segment.
// If "walk" is both, a transition to "walk" goes to the state and the node's speed is not used,
// while "walk" in a state's own sequence plays the segment. An empty name gives no action and no
// report.
ComRef<AnimationActionEd> MachineReadContext::buildPlay(u32 entry, EditNode* node, bool inState) {
  if (node->name.isEmpty()) return ComRef<AnimationActionEd>();
  MachineEntry* machine = m_machines[entry];
  if (!inState) {
    // In a transition's target a state's name goes to that state.
    if (auto* state = machine->states.find(node->name)) {
      ComRef<TransitionActionEd> go = create<TransitionActionEd>(CLSID_TransitionActionImpl, "a go-to-state action");
      if (!go) return ComRef<AnimationActionEd>();
      go->setState(state->value.state.get());
      return queryView<AnimationActionEd>(go.get());
    }
  }
  const Animation animation = Animation::cast(machine->machine->animation());
  float start = 0.0f, end = 0.0f;
  if (!animation.isValid() || ZY_FAILED(animation.segmentByName(node->name.cStr(), start, end))) {
    report(READ_UNKNOWN_SEGMENT, node->name, node->line);
    return ComRef<AnimationActionEd>();
  }
  ComRef<PlayActionEd> play = create<PlayActionEd>(CLSID_PlayActionImpl, "a play action");
  if (!play) return ComRef<AnimationActionEd>();
  play->setStart(start);
  play->setEnd(end);
  play->setSpeed(node->speed);
  return queryView<AnimationActionEd>(play.get());
}

// A state's own sequence is built in the first pass and finds only machines begun earlier in the
// text; a transition's sequence finds them all. An unknown machine drops the action, whereas an
// unknown state is reported and the branch kept without it.
ComRef<AnimationActionEd> MachineReadContext::buildBranch(BranchNode* node) {
  auto* named = m_machineNames.find(node->machine);
  if (!named) {
    report(READ_UNKNOWN_MACHINE, node->machine, node->line);
    return ComRef<AnimationActionEd>();
  }
  ComRef<BranchActionEd2> branch = create<BranchActionEd2>(CLSID_BranchAction2Impl, "a branch action");
  if (!branch) return ComRef<AnimationActionEd>();
  MachineEntry* target = m_machines[named->value];
  branch->setMachine(target->machine.get());
  branch->setBlendTime(node->blend);
  if (!node->state.isEmpty()) {
    if (auto* state = target->states.find(node->state))
      branch->setState(state->value.state.get());
    else
      report(READ_UNKNOWN_STATE, node->state, node->line);
  }
  return queryView<AnimationActionEd>(branch.get());
}

// Builds an expression from its leaves up. MINUS over "all" and "hand" becomes an operator node
// with operator 1 (PLUS is 0), the complete node as child 0 and whatever "hand" leads to as child
// 1. An operand that cannot be built becomes a null child and the operator is still made.
ComRef<IndexNodeEd> MachineReadContext::buildIndexNode(Node* node) {
  if (node->kind == KIND_OPERATOR) {
    OpNode* op = static_cast<OpNode*>(node);
    ComRef<IndexNodeEd> left = op->count() > 0 ? buildIndexNode(op->child(0)) : ComRef<IndexNodeEd>();
    ComRef<IndexNodeEd> right = op->count() > 1 ? buildIndexNode(op->child(1)) : ComRef<IndexNodeEd>();
    ComRef<OperatorIndexNodeEd> made = create<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl, "an operator node");
    if (!made) return ComRef<IndexNodeEd>();
    made->setOperator(op->op == OP_MINUS ? 1 : 0);
    made->setChild(0, left.get());
    made->setChild(1, right.get());
    return queryView<IndexNodeEd>(made.get());
  }
  if (node->kind != KIND_LEAF) return ComRef<IndexNodeEd>();
  const BindingDefNode* leaf = static_cast<BindingDefNode*>(node);
  // Tested first, so these two names win over a binding of the same name and ignore brackets.
  if (leaf->name == "all" || leaf->name == "root")
    return create<IndexNodeEd>(CLSID_CompleteIndexNodeImpl, "a complete node");
  if (!leaf->bracketed) {
    // The bound node itself is returned, so expressions that use the name share one node. Brackets
    // skip this step and leave only markup to match.
    if (auto* bound = m_bindings.find(leaf->name)) return bound->value;
  }
  if (isMarkupName(leaf->name)) {
    ComRef<MarkupIndexNodeEd> made = create<MarkupIndexNodeEd>(CLSID_MarkupIndexNodeImpl, "a markup node");
    if (!made) return ComRef<IndexNodeEd>();
    made->setName(leaf->name.cStr());
    made->setBracketed(leaf->bracketed ? 1 : 0);
    // Told at each use, so a name used twice is announced twice.
    if (AnimationReaderListenerEd* listener = m_reader->listener()) listener->markupName(leaf->name.cStr());
    return queryView<IndexNodeEd>(made.get());
  }
  report(READ_UNKNOWN_BINDING_NAME, leaf->name, leaf->line);
  return ComRef<IndexNodeEd>();
}

// A null answer stands for "default" or for a failure; a caller that must tell them apart has to
// look at the name.
ComRef<AnimationModeEd> MachineReadContext::modeOf(const Utils::String& name) {
  ComRef<AnimationModeEd> mode;
  if (name == "default") return mode;
  AnimationFactoryImpl* factory = AnimationFactoryImpl::instance();
  if (!factory) return mode;
  if (factory->findModeByName(name.cStr(), mode.out()) != ZY_OK) factory->mode(name.cStr(), mode.out());
  return mode;
}

// Without a context no name counts as markup, so a leaf can only be "all", "root" or a binding.
bool MachineReadContext::isMarkupName(const Utils::String& name) const {
  AnimationReaderContextEd* context = m_reader->context();
  return context && context->isMarkupName(name.cStr());
}

}  // namespace

MachineReader::MachineReader(AnimationReaderListenerEd* listener, AnimationReaderContextEd* context)
    : m_listener(listener), m_context(context) {}

MachineReader::~MachineReader() {
  // Another reader may have parsed since and taken over the reports; only a pointer to this one
  // would be left dangling.
  if (s_current == this) s_current = nullptr;
  machineLexEnd();
  m_context.reset();
  m_listener.reset();
}

void MachineReader::reportError(s32 code, const char* text, s32 line) {
  if (m_listener) m_listener->error(code, text, line);
}

MachineSyntax::MultiNode* MachineReader::parse(Net::ReadStream* stream) {
  // Set before the parse so that its errors reach this listener. It stays set afterwards, until
  // another reader parses or this one is destroyed.
  s_current = this;
  return parseMachineText(stream);
}

void MachineReader::read(Net::ReadStream* stream, const Object& animation, AnimationMachineEd** out) {
  if (out) *out = nullptr;
  MultiNode* root = parse(stream);
  if (!root) return;
  ComRef<AnimationMachineEd> top;
  {
    // The inner block ends the context before the root is deleted, because its entries point at
    // state nodes the tree owns.
    MachineReadContext context(this, animation);
    top = context.build(root);
  }
  delete root;
  // Passes the reference on to the caller; without out, top lets go of the machine on return.
  if (out) *out = top.detach();
}

}  // namespace Zy

// A report made while no reader is set is dropped.
void reportParseError(s32 code, const char* text, s32 line) {
  if (Zy::s_current) Zy::s_current->reportError(code, text, line);
}
