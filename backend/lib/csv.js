'use strict';
// CSV as RFC 4180 writes it: fields separated by commas, records by CRLF (a bare LF is read too), a field
// holding a comma, a quote or a line break enclosed in quotes with its quotes doubled.

class CsvError extends Error {}

/** The records of a CSV text (a leading byte-order mark is dropped); each record an array of fields.
 *  Throws CsvError for a quote left open or text after a closing quote; `line` is the record's number. */
function parseCsv(text) {
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  const records = [];
  let record = [];
  let field = '';
  let i = 0;
  let quoted = false;
  let fieldStarted = false;
  const endField = () => {
    record.push(field);
    field = '';
    fieldStarted = false;
  };
  const endRecord = () => {
    endField();
    records.push(record);
    record = [];
  };
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
        i += 1;
        const after = text[i];
        if (after !== undefined && after !== ',' && after !== '\r' && after !== '\n') {
          throw new CsvError(`Row ${records.length + 1}: text after a closing quote`);
        }
        continue;
      }
      field += c;
      i += 1;
      continue;
    }
    if (c === '"' && !fieldStarted && field === '') {
      quoted = true;
      fieldStarted = true;
      i += 1;
      continue;
    }
    if (c === ',') {
      endField();
      i += 1;
      continue;
    }
    if (c === '\r' || c === '\n') {
      endRecord();
      i += c === '\r' && text[i + 1] === '\n' ? 2 : 1;
      continue;
    }
    field += c;
    fieldStarted = true;
    i += 1;
  }
  if (quoted) throw new CsvError(`Row ${records.length + 1}: a quoted field is never closed`);
  if (field !== '' || record.length > 0) endRecord();
  // Blank lines carry no record.
  return records.filter((r) => !(r.length === 1 && r[0] === ''));
}

// A spreadsheet runs a cell beginning with one of these as a formula; a leading apostrophe keeps it text.
const FORMULA_START = /^[=+\-@\t\r]/;

function csvCell(value) {
  let text = value === undefined || value === null ? '' : String(value);
  if (FORMULA_START.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** One CSV text from rows of values (the first row the header), CRLF after every record. */
function toCsv(rows) {
  return rows.map((row) => `${row.map(csvCell).join(',')}\r\n`).join('');
}

module.exports = { parseCsv, toCsv, csvCell, CsvError };
