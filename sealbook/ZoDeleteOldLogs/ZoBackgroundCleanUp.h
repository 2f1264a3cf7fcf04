#pragma once

#include <filesystem>

// The work of deleteOldLogsAsync's thread: delete_old_logs_by_filename, ended
// quietly by any error, since nobody waits for that thread. Internal to
// libsealbook.
void cleanUpInBackground(const std::filesystem::path& folder, int days) noexcept;
