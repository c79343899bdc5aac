#include "store/value_fit.h"

bool intFits(IR4ResultSet* set, int32 column, int32 value) {
  return set->getDoubleByIndex(column) == static_cast<double>(value);
}

void noteMisfit(IR4ResultSet* set, int32 column, ValueMisfit* misfit) {
  if (misfit == nullptr) return;
  const char* text = set->getStrByIndex(column);
  misfit->column = column;
  misfit->value = text != nullptr ? text : "";
}
