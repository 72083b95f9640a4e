// How a result value shows as text: in a cell, in the cell editor and in a CSV field.
// Big numbers come from the back end as texts already, so nothing here loses digits.

export function cellText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function csvField(value: unknown): string {
  const text = cellText(value);
  return /[",\r\n]/.test(text) ? `"${text.split('"').join('""')}"` : text;
}

// The header line, then one line per row; every line ends with CR LF.
export function toCsv(columns: readonly string[], rows: readonly unknown[][]): string {
  const lines = [columns.map(csvField).join(",")];
  for (const row of rows) lines.push(row.map(csvField).join(","));
  return lines.map((l) => l + "\r\n").join("");
}
