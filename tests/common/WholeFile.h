/*
 * Header-only helpers that read a file's bytes into a string and replace a file's contents with a
 * string, both in binary mode.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Reading and writing a whole file as bytes.

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}
