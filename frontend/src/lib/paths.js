// A path shown in a narrow column: its pieces, each ending with its separator, so that a line
// breaks after a "/" or "\" and not in the middle of a folder's name.
export function pathPieces(path) {
  const text = String(path ?? '');
  return text.match(/[^/\\]*(?:[/\\]+|$)/g).filter((p) => p !== '');
}

// A schedule line whose time stays beside its day ("周日 19:00" never on two lines).
export const keepTimeWithDay = (line) => String(line ?? '').replace(/ (\d{1,2}:\d{2})/g, '\u00a0$1');
