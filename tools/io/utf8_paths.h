// SPDX-License-Identifier: Apache-2.0
// File names as UTF-8 on every system. On Windows the narrow file functions
// take the ANSI code page, which cannot name every file; these convert the
// name to UTF-16 and call the wide ones. Elsewhere they are the plain calls.
#ifndef ZEL_TOOLS_IO_UTF8_PATHS_H
#define ZEL_TOOLS_IO_UTF8_PATHS_H

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zel_tool {

#if defined(_WIN32)
// UTF-16 of a UTF-8 string (empty for invalid UTF-8).
inline std::wstring wide_of(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), (int)text.size(), &out[0], n);
    return out;
}

inline std::string utf8_of_wide(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out((size_t)n - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}
#endif

inline std::FILE* open_file(const std::string& path, const char* mode) {
#if defined(_WIN32)
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(wide_of(path).c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

inline int remove_file(const std::string& path) {
#if defined(_WIN32)
    return _wremove(wide_of(path).c_str());
#else
    return std::remove(path.c_str());
#endif
}

// Renames `from` to `to`, replacing `to` when it exists.
inline bool replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace zel_tool

#endif
