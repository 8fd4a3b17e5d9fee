/*
 * Lists the serial ports named by the string values of a registry key, as UTF-8. A key that cannot
 * be opened or queried gives an empty list.
 */
#include <windows.h>

#include <string>

#include "quorin/port_list.h"

namespace quorin {
namespace {

std::string Utf8(const wchar_t* text, DWORD length) {
  // The first call only measures; the second fills a string of exactly that size.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                          nullptr);
  }
  return out;
}

}  // namespace

std::vector<std::string> ListSerialPorts(const std::filesystem::path& root) {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  // Any other root is taken as a subkey of the current user's hive.
  const bool machine = root.empty() || root == "/";
  if (::RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                      machine ? L"HARDWARE\\DEVICEMAP\\SERIALCOMM" : root.c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
    return ports;
  }
  DWORD values = 0;
  DWORD maxName = 0;
  DWORD maxData = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         &maxName, &maxData, nullptr, nullptr) == ERROR_SUCCESS) {
    std::wstring name(maxName + 1, L'\0');
    // The size is reported in bytes: 10 bytes give 5 characters, plus one spare.
    std::wstring data(maxData / sizeof(wchar_t) + 1, L'\0');
    for (DWORD i = 0; i < values; ++i) {
      // The call overwrites both lengths with the actual ones, so they are reset to the full
      // buffer sizes for each value.
      DWORD nameLength = static_cast<DWORD>(name.size());
      DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      DWORD type = 0;
      if (::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &dataBytes) != ERROR_SUCCESS ||
          type != REG_SZ) {
        continue;
      }
      DWORD length = dataBytes / sizeof(wchar_t);
      // Stored strings may include their terminator: COM3 with one is 10 bytes, so 5 is trimmed to
      // 4.
      while (length > 0 && data[length - 1] == L'\0') {
        --length;
      }
      ports.push_back(Utf8(data.data(), length));
    }
  }
  ::RegCloseKey(key);
  return ports;
}

}  // namespace quorin
