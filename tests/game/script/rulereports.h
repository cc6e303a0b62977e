// A reader listener that keeps what the rule compiler reports.
#pragma once

#include <string>
#include <vector>

#include "game/script/scriptparse.h"

namespace ruletest {

class Reports : public Com::ComObject<Zy::ScriptReaderListenerEd, Reports> {
public:
  struct Report {
    s32 code;
    std::string message;
    s32 line;
  };
  std::vector<Report> reports;
  std::vector<Zy::ScriptVariableEd*> variables;  // not counted

  ZyResult variable(Zy::ScriptVariableEd* variable) override {
    variables.push_back(variable);
    return 0;
  }
  ZyResult error(s32 code, const char* message, s32 line) override {
    reports.push_back({code, message ? message : "", line});
    return 0;
  }
};

}  // namespace ruletest
