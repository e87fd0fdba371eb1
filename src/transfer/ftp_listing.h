#pragma once
// Reading one line of an FTP LIST reply into a directory entry. Three line forms are understood,
// tried in this order: the POSIX "ls -l" form, the DOS form, and the MLSx facts form.
#include <optional>
#include <string_view>

#include "models/files.h"

namespace transfer {

// "rwx" with "-" for each flag not set.
std::string ftp_permission_string(bool read, bool write, bool execute);

// `current_year` (UTC) completes POSIX dates written with a time of day instead of a year.
// Yields nothing for an empty line, a line in none of the forms, and the names "." and "..".
std::optional<models::FileEntry> parse_ftp_line(std::string_view line, std::string_view base_dir, int current_year);

// Whether a facts line (the second line of an MLST reply) describes a plain file: not a
// directory, not a link, and readable at all.
bool ftp_facts_name_a_file(std::string_view line);

// The UTC year of the system clock now, for parse_ftp_line.
int current_utc_year();

}  // namespace transfer
