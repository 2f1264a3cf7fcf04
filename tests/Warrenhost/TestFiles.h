/*
 * Declares the whole-file byte helpers and brings in the scratch-folder class with them.
 */
#pragma once

#include "ScratchFolder.h"

#include <filesystem>
#include <string>

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);
