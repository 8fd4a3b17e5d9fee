// XML text written by the zip-based formats (.xlsx, .ods): escaped content
// and attribute values, and a start tag's attribute edited in place. Plain
// functions, no state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorin::workbook {

// Appends `text` escaped for XML content and attribute values. Bytes that are
// not valid UTF-8 become U+FFFD and characters XML 1.0 forbids are dropped, so
// a stray byte from a scale never makes the whole file unreadable.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// Edits the value of attribute `localName` (any prefix) in the raw start tag
// `tag`, or adds it as prefix:localName when absent. Returns the new tag.
std::string SetTagAttribute(std::string_view tag, std::string_view localName,
                            std::string_view prefix, std::string_view value);

}  // namespace quorin::workbook
