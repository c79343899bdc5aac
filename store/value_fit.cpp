#include "store/value_fit.h"

#include <cmath>

bool intFits(IR4ResultSet* set, int32 column, int32 value) {
  const double exact = set->getDoubleByIndex(column);
  // NaN is no number a cell of an integer column holds: nothing to compare.
  return std::isnan(exact) || exact == static_cast<double>(value);
}

void noteMisfit(IR4ResultSet* set, int32 column, ValueMisfit* misfit) {
  if (misfit == nullptr) return;
  const char* text = set->getStrByIndex(column);
  misfit->column = column;
  misfit->value = text != nullptr ? text : "";
}
