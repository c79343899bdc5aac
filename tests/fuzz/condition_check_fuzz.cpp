// Fuzz target: arbitrary bytes as a caller's condition. Whatever the bytes,
// the check must not crash or read past the text, and what it accepts must
// stay one expression where the cache puts it: wrapped in parentheses, joined
// to another accepted condition, and never able to absorb a text that would
// close the parentheses round it, comment out the rest or start a second
// statement. A top-level order clause must split the text into an accepted
// expression and its tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/condition_check.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool accepted(const std::string& text) {
  return checkCondition(text.c_str()) == ConditionFault::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The check reads NUL-terminated texts: the bytes up to the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  const ConditionFault fault = checkCondition(text.c_str());
  const long order = topLevelOrderBy(text.c_str());
  if (fault != ConditionFault::kNone) {
    require(order == -1);
    return 0;
  }
  require(order >= -1 && order < static_cast<long>(text.size()));
  if (order < 0) {
    require(accepted("(" + text + ")"));
    require(accepted("id = 1 and (" + text + ")"));
  } else {
    require(accepted(text.substr(0, static_cast<size_t>(order))));
  }
  for (const char* escape : {") or (1=1", " -- x", " /* x */", "; select 1", ")", "("}) {
    require(!accepted(text + escape));
  }
  return 0;
}
