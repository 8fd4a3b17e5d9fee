/*
 * Finds the parts an append to an .xlsx package works on, and adds texts to its shared string
 * table. FindSheetParts follows relationships from the package root to the workbook, then to the
 * active sheet, styles and shared strings, and throws WorkbookReadError when a needed part is
 * missing. AddSharedStrings works from the resulting SheetParts and records each text's table
 * index in `styles.shared`, keyed by column. An existing table is edited by splices; a new one is
 * written whole.
 */
#include "xlsx/sheet_parts.h"

namespace quorin::xlsx {

SheetParts FindSheetParts(const PartSource& zip) {
  std::string workbookPart = "xl/workbook.xml";
  // The default name stands when there is no root relationships part or nothing in it fits;
  // otherwise the first internal office document wins.
  if (zip.Resolve("_rels/.rels")) {
    RelsReader reader;
    zip.Parse("_rels/.rels", reader);
    for (const auto& rel : reader.rels) {
      if (TypeEndsWith(rel.type, "/officeDocument") && !rel.external) {
        workbookPart = ResolvePart("", rel.target);
        break;
      }
    }
  }
  if (!zip.Resolve(workbookPart)) {
    throw WorkbookReadError("manjka del " + workbookPart);
  }
  auto book = std::make_unique<WorkbookReader>();
  zip.Parse(workbookPart, *book);
  if (book->sheetRelIds.empty()) {
    throw WorkbookReadError("zvezek nima nobenega lista");
  }
  // A negative or too large tab falls back to the first sheet: with 3 sheets, 2 is kept and 3
  // becomes 0. The sign is tested before the cast, which would turn -1 into a huge number.
  const std::size_t active =
      book->activeTab >= 0 && static_cast<std::size_t>(book->activeTab) < book->sheetRelIds.size()
          ? static_cast<std::size_t>(book->activeTab)
          : 0;
  const std::string relsPart = RelsPartOf(workbookPart);
  if (!zip.Resolve(relsPart)) {
    throw WorkbookReadError("manjka del " + relsPart);
  }
  RelsReader bookRels;
  zip.Parse(relsPart, bookRels);
  SheetParts parts;
  std::string& sheetPart = parts.sheetPart;
  std::string& stylesPart = parts.stylesPart;
  const std::string base = PartFolderOf(workbookPart);
  for (const auto& rel : bookRels.rels) {
    if (rel.external) {
      continue;
    }
    // The id is tested before the type, so other worksheets are passed over and an active sheet of
    // another kind, such as a chart sheet, throws.
    if (rel.id == book->sheetRelIds[active]) {
      if (!TypeEndsWith(rel.type, "/worksheet")) {
        throw WorkbookReadError("dejavni list ni delovni list");
      }
      sheetPart = ResolvePart(base, rel.target);
    } else if (TypeEndsWith(rel.type, "/styles")) {
      stylesPart = ResolvePart(base, rel.target);
    } else if (TypeEndsWith(rel.type, "/sharedStrings")) {
      parts.sharedStringsPart = ResolvePart(base, rel.target);
    }
  }
  // External relationships, skipped above, count here: their ids are taken too, and
  // AddSharedStrings must not reuse one.
  for (const auto& rel : bookRels.rels) {
    parts.relIds.push_back(rel.id);
    parts.strict = parts.strict || rel.type.starts_with(kRelStrict);
  }
  parts.relsPart = relsPart;
  // Still empty when no relationship has the active sheet's id, or when the one that has it is
  // external.
  if (sheetPart.empty()) {
    throw WorkbookReadError("dejavni list nima dela v arhivu");
  }
  const auto sheetEntry = zip.Resolve(sheetPart);
  if (!sheetEntry) {
    throw WorkbookReadError("manjka del " + sheetPart);
  }
  // Resolve may match without regard to case, so the archive's own spelling replaces the
  // relationship's.
  sheetPart = *sheetEntry;
  parts.workbookPart = workbookPart;
  parts.active = active;
  parts.book = std::move(book);
  return parts;
}

// Puts the row's texts that need it (HoldsEscape) into the shared string
// table, made when the workbook has none (the part, its relationship, its
// content type), and tells RowXml their indexes through `styles`.
void AddSharedStrings(workbook::ZipArchive& zip, const std::filesystem::path& target,
                      const SheetParts& parts, const std::vector<WorkbookCell>& row,
                      StyleIndexes& styles, std::deque<workbook::DeflatedPart>& keep) {
  std::vector<const WorkbookCell*> texts;
  for (const auto& cell : row) {
    if (cell.type == CellType::Text && HoldsEscape(cell.text)) {
      texts.push_back(&cell);
    }
  }
  if (texts.empty()) {
    return;
  }
  const auto existing =
      parts.sharedStringsPart.empty() ? std::nullopt : zip.Find(parts.sharedStringsPart);
  if (existing) {
    RootReader sst("si");
    sst.ParseEntry(zip, *existing, kSmallPart, parts.sharedStringsPart);
    if (!IsMain(sst.uri)) {
      throw WorkbookReadError(parts.sharedStringsPart + " ni tabela skupnih besedil");
    }
    std::string items;
    for (const WorkbookCell* cell : texts) {
      // The right side is evaluated before operator[] adds the entry, so size() is 0 for the first
      // text: with 40 items in the table, two texts get 40 and 41. This needs `styles.shared`
      // empty on entry and the items appended in this same order.
      styles.shared[cell->column] = sst.children + static_cast<long>(styles.shared.size());
      items += SharedItem(cell->text, sst.prefix);
    }
    std::vector<workbook::Splice> splices;
    const long added = static_cast<long>(texts.size());
    const std::string total = std::to_string(sst.count + added);
    const std::string unique = std::to_string(sst.children + added);
    const bool hasCount = sst.hasCount, hasUnique = sst.hasUniqueCount;
    // Only counts the tag already carries are updated. The lambda copies its values, so it does
    // not depend on this scope's locals.
    if (!sst.empty && (hasCount || hasUnique)) {
      splices.push_back({sst.startOffset, sst.startLength, [=](std::string_view tag) {
                           std::string edited(tag);
                           if (hasCount) {
                             edited = workbook::SetTagAttribute(edited, "count", "", total);
                           }
                           if (hasUnique) {
                             edited = workbook::SetTagAttribute(edited, "uniqueCount", "", unique);
                           }
                           return edited;
                         }});
    }
    splices.push_back(AtRootEnd(sst, items));
    PutSpliced(zip, target, parts.sharedStringsPart, *existing, std::move(splices), keep);
    return;
  }

  // A new table, with its relationship and its content type.
  const std::string folder = PartFolderOf(parts.workbookPart);
  std::string name = "sharedStrings.xml";
  // Tries sharedStrings.xml, then sharedStrings2.xml and so on, until a name is free.
  for (int n = 2; zip.Find((folder.empty() ? "" : folder + "/") + name); ++n) {
    name = "sharedStrings" + std::to_string(n) + ".xml";
  }
  const std::string part = (folder.empty() ? "" : folder + "/") + name;
  std::string table =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n") +
      "<sst xmlns=\"" + std::string(parts.strict ? kMainStrict : kMain) + "\" count=\"" +
      std::to_string(texts.size()) + "\" uniqueCount=\"" + std::to_string(texts.size()) + "\">";
  for (const WorkbookCell* cell : texts) {
    // Indexes start at 0 in a new table. The items take no prefix because the root declares the
    // main namespace as its default.
    styles.shared[cell->column] = static_cast<long>(styles.shared.size());
    table += SharedItem(cell->text, "");
  }
  table += "</sst>";
  zip.PutText(part, std::move(table));

  const auto relsIndex = zip.Find(parts.relsPart);
  RootReader rels;
  rels.ParseEntry(zip, *relsIndex, kSmallPart, parts.relsPart);
  std::string id = "rIdQ1";
  for (int n = 2; std::find(parts.relIds.begin(), parts.relIds.end(), id) != parts.relIds.end();
       ++n) {
    id = "rIdQ" + std::to_string(n);
  }
  // The target is the bare file name because the table lies in the workbook's own folder.
  const std::string relation = "<" + Prefixed(rels.prefix, "Relationship") + " Id=\"" + id +
                               "\" Type=\"" + std::string(parts.strict ? kRelStrict : kRel) +
                               "/sharedStrings\" Target=\"" + name + "\"/>";
  PutSpliced(zip, target, parts.relsPart, *relsIndex, {AtRootEnd(rels, relation)}, keep);

  if (const auto typesIndex = zip.Find("[Content_Types].xml")) {
    RootReader types;
    types.ParseEntry(zip, *typesIndex, kSmallPart, "[Content_Types].xml");
    // Part names are absolute here, hence the leading slash, unlike the relationship's target.
    const std::string override = "<" + Prefixed(types.prefix, "Override") + " PartName=\"/" + part +
                                 "\" ContentType=\"" + std::string(kSharedStringsType) + "\"/>";
    PutSpliced(zip, target, "[Content_Types].xml", *typesIndex, {AtRootEnd(types, override)}, keep);
  }
}

}  // namespace quorin::xlsx
