// The Windows build has no libpq: its data sources are SQLite only. The
// service leaves a "postgresql" source out as it reads the configuration
// (postgresDriverBuilt), so nothing below is reached through it.
#include "platform/runtime/qvdb/driver.h"

namespace qvrt {

bool postgresDriverBuilt() { return false; }

std::unique_ptr<DriverConnection> openPostgresConnection(const DataSourceConfig& config,
                                                         const Logger& log,
                                                         std::shared_ptr<StatementGuard>) {
  log.error("openPostgresConnection", kErrArgument, config.name.c_str(),
            "the postgresql driver is not part of this build");
  return nullptr;
}

// Without libpq a conninfo text cannot be read, so it is refused as one that
// may hold a password.
bool conninfoHasPassword(const std::string&) { return true; }

}  // namespace qvrt
