// A reader listener that records every report, for the machine text tests.
#pragma once

#include <string>
#include <vector>

#include "game/machine/animiface.h"

namespace machtest {

// One error call, copied by value so that it outlives the text pointer the caller passed in.
struct Report {
  int code;
  std::string text;
  int line;
  bool operator==(const Report& o) const { return code == o.code && text == o.text && line == o.line; }
};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of Report; a failed comparison then prints the fields.
inline std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "(" << r.code << ", \"" << r.text << "\", " << r.line << ")";
}

class RecordingListener : public Com::ComObject<Zy::AnimationReaderListenerEd, RecordingListener> {
public:
  std::vector<Report> errors;
  // Raw pointers without a reference: an entry identifies its object by address and may be
  // dereferenced only while the test still holds that object.
  std::vector<std::pair<Zy::AnimationMachine*, std::string>> machines;
  std::vector<std::pair<Zy::AnimationStateEd*, std::string>> states;
  std::vector<std::pair<Zy::IndexNodeEd*, std::string>> bindings;
  std::vector<std::string> markupNames;
  int userActions = 0;

  void clear() {
    errors.clear();
    machines.clear();
    states.clear();
    bindings.clear();
    markupNames.clear();
    userActions = 0;
  }

  // A null text is recorded as "(null)" and so differs from an empty message; null names in the
  // calls below become empty strings.
  void error(s32 code, const char* text, s32 line) override { errors.push_back({code, text ? text : "(null)", line}); }
  void machine(Zy::AnimationMachine* m, const char* name) override { machines.push_back({m, name ? name : ""}); }
  void state(Zy::AnimationStateEd* s, Zy::AnimationMachine*, const char* name) override {
    states.push_back({s, name ? name : ""});
  }
  void userAction(Com::Unknown*, const char*, const char*) override { ++userActions; }
  void binding(Zy::IndexNodeEd* b, const char* name) override { bindings.push_back({b, name ? name : ""}); }
  void markupName(const char* name) override { markupNames.push_back(name ? name : ""); }
};

}  // namespace machtest
