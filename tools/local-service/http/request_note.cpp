#include "http/request_note.h"

namespace lsvc {

// The note outlives a request on its thread, so it must be reset before the next.
RequestNote& CurrentNote() {
  thread_local RequestNote note;
  return note;
}

bool Refused() { return CurrentNote().refused; }

void MarkScenario(const Scenario& scenario) {
  std::string& marks = CurrentNote().scenario;
  // Two firings read "scenario 1: ...; scenario 2: ...".
  if (!marks.empty()) marks += "; ";
  marks += "scenario " + std::to_string(scenario.id) + ": " + scenario.Describe();
}

}  // namespace lsvc
