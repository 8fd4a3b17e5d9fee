// Prints the cells of a workbook's active sheet through an npm reader, for
// the tests: node read_cells.js sheetjs|exceljs FILE. One line a cell:
// REF <TAB> value as JSON <TAB> the text the reader shows for it, as JSON
// (null when it shows none). NODE_PATH names the installed readers.
const [reader, file] = process.argv.slice(2);

function emit(ref, value, shown) {
  if (value instanceof Date) value = value.toISOString();
  console.log(`${ref}\t${JSON.stringify(value)}\t${JSON.stringify(shown === undefined ? null : shown)}`);
}

async function main() {
  if (reader === "sheetjs") {
    const XLSX = require("xlsx");
    const book = XLSX.readFile(file);
    const views = (book.Workbook && book.Workbook.Views) || [];
    const active = views.length && views[0].activeTab ? views[0].activeTab : 0;
    const sheet = book.Sheets[book.SheetNames[active]];
    for (const ref of Object.keys(sheet)) {
      if (ref[0] === "!") continue;
      emit(ref, sheet[ref].v, sheet[ref].w);
    }
  } else {
    const ExcelJS = require("exceljs");
    const book = new ExcelJS.Workbook();
    await book.xlsx.readFile(file);
    const view = (book.views || [])[0];
    const sheet = book.worksheets[view && view.activeTab ? view.activeTab : 0];
    sheet.eachRow((row) => row.eachCell((cell) => {
      let value = cell.value;
      if (value && value.richText) value = value.richText.map((r) => r.text).join("");
      emit(cell.address, value, cell.text);
    }));
  }
}
main().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(1); });
