/*
 * Fills new Settings from the schema's defaults and builds numbered key names: FieldKey("tip", 3)
 * is "tip03".
 */
#include "quorin/settings.h"

#include <cstdio>

#include "quorin/settings_schema.h"

namespace quorin {

Settings::Settings() {
  ApplyDefaults(*this);
}

std::string FieldKey(const char* prefix, int slot) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "%02d", slot);
  return std::string(prefix) + suffix;
}

}  // namespace quorin
