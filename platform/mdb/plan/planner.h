// Chooses how a select finds its rows, from the shape's condition and the
// table's indexes at planning time (a change of indexes bumps the schema
// version, which makes the shape be planned again). Called by the session
// that parsed the shape, under at least the shared hold.
#ifndef QVMDB_PLATFORM_MDB_PLAN_PLANNER_H_
#define QVMDB_PLATFORM_MDB_PLAN_PLANNER_H_

#include <string>

#include "platform/mdb/prepared/shape.h"

namespace mdb {

void planShape(Shape& shape);

// "hash-eq(id)", "ordered-range(score) order", "scan" ... for tests.
std::string describePlan(const Shape& shape);

}  // namespace mdb

#endif
