#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "ZoSealbookExport.h"

// Removes the ".log" files of one folder whose names carry no 14-digit local
// time stamp within a number of days of now. A file's stamp is the first run
// of 14 digits in its file name; a ".log" file without one is removed too.
//
// Day counts: the span is days x 24 hours. Counts above 89,478,485 are taken
// as that limit, and range bounds beyond the clock's own range are compared
// exactly, never wrapped. The clean-up refuses a negative count.

// Local time stamp of exactly 14 characters as a time point; the minimum time
// point for any other length. A field without a number throws what std::stoi
// throws. Instants beyond the clock's range give its minimum or maximum.
ZO_SEALBOOK_EXPORT std::chrono::system_clock::time_point
timestamp_to_timepoint(const std::string& stamp);

// Whether the file name's stamp lies within `days` days before or after now,
// both bounds included; false for a name without a stamp.
ZO_SEALBOOK_EXPORT bool is_file_within_days_range(const std::filesystem::path& file, int days);

// Whether the file name's stamp lies strictly more than `days` days before
// now; false for a name without a stamp.
ZO_SEALBOOK_EXPORT bool is_file_older_than_days(const std::filesystem::path& file, int days);

// Removes, in `folder` alone, every regular ".log" file (extension in lower
// case) that is not within range of `days`, but for a log that a sink holds
// open, which is kept and reported ("Skipping live log: " and the quoted
// path on standard error). The folder is opened once and each file removed
// by name within it, so a rename or a link put in the folder's place
// meanwhile sends no removal elsewhere. A path that leads to no folder
// (missing, not a folder, a loop of links, a name too long) gets the
// "Directory does not exist: " line; a folder that may not be listed, or
// whose listing fails, throws a file-system error. What concerns one entry
// alone, such as a log that may not be removed, is reported on standard
// error ("Error: " and the reason) and the clean-up goes on; a link that
// leads to no file, a loop of links included, is left alone.
ZO_SEALBOOK_EXPORT void delete_old_logs_by_filename(const std::filesystem::path& folder, int days);

// delete_old_logs_by_filename on the caller's thread.
ZO_SEALBOOK_EXPORT void deleteOldLogs(const std::filesystem::path& folder, int days);

// delete_old_logs_by_filename on a detached thread of its own, which ends
// quietly on any error; returns as soon as the thread has started.
ZO_SEALBOOK_EXPORT void deleteOldLogsAsync(const std::filesystem::path& folder, int days);
