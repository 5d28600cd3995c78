// Lists the program sends as null when they are empty (pending deletions, the guard's
// whitelist, a preview's warnings, a source's differential schedules) read as empty.
export function asList(value) {
  return Array.isArray(value) ? value : [];
}
