#pragma once
// The layout of hosts.db: the schema script, recognition of a usable hosts table, and the one
// migration (adding folder_id and proxy_jump to an older hosts table). There is no version number;
// the state of a file is read from its hosts table alone. Indexes only speed up lookups; a file
// without them (from an older build) gets them when it is opened.
#include <optional>
#include <set>
#include <string>

namespace storage {

class Connection;

inline constexpr const char* kUnsupportedSchema = "Unsupported hosts.db schema";

// The CREATE TABLE IF NOT EXISTS statements, run as one batch.
extern const char* const kSchemaScript;

// The column names of the main schema's hosts table; nothing when there is no such table. Fails
// with "Unsupported hosts.db schema" when hosts is not a table or lacks a required column.
std::optional<std::set<std::string>> read_host_columns(Connection& conn);

// Runs the schema script, the migration and the creation of the lookup indexes inside the
// caller's immediate transaction.
void apply_schema(Connection& conn);

}  // namespace storage
