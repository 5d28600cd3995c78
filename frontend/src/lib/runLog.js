// The run log view: the log text the program answers, cut into lines and each line given the
// level that decides its colour and whether it is an ordinary line.

export const RUN_LOG_MAX_SHOWN = 2000;

// "[2026-12-17 05:30:55] WARN …" and "… [warn] …": the logger's own level word decides.
const LEVEL_WORD = /\]\s+(ERROR|WARN|INFO|DEBUG)\b|\[(ERROR|WARN|INFO|DEBUG)\]/i;
// "失败" counts as an error except as the zero of a count ("失败 0", "失败0").
const FAILED = /失败(?!\s*0(?![0-9]|\.[0-9]))/;

// "ERROR", "WARN" or "INFO" for one line of the log.
export function logLevel(line) {
  const text = String(line ?? '');
  const m = LEVEL_WORD.exec(text);
  if (m) {
    const word = (m[1] || m[2]).toUpperCase();
    return word === 'ERROR' || word === 'WARN' ? word : 'INFO';
  }
  if (text.includes('ERROR') || text.includes('error') || FAILED.test(text)) return 'ERROR';
  if (text.includes('WARN') || text.includes('警告')) return 'WARN';
  return 'INFO';
}

// The non-blank lines of the log text, each with its level. The file's byte-order mark, which
// the program passes on at the start of the text, is not part of the first line.
export function logLines(text) {
  const body = typeof text === 'string' ? text.replace(/^\uFEFF/, '') : '';
  return body
    .split(/\r\n|\n|\r/)
    .filter((line) => line.trim() !== '')
    .map((line) => ({ text: line, level: logLevel(line) }));
}

// What the view shows: every line when ordinary lines are shown, else the warnings and errors;
// of those the last RUN_LOG_MAX_SHOWN. `total` counts all non-blank lines, `hidden` the ordinary
// lines left out.
export function runLogView(text, showInfo) {
  const lines = logLines(text);
  const kept = showInfo ? lines : lines.filter((l) => l.level !== 'INFO');
  return {
    total: lines.length,
    hidden: lines.length - kept.length,
    shown: kept.slice(-RUN_LOG_MAX_SHOWN),
  };
}
